#pragma once
// A connection for feeding a fuzz input to code that reads a Conn: the peer sends the input
// and then ends its stream, and keeps everything sent back. One pump thread does both, so
// neither side can block the other on a full socket buffer.

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/Conn.h"
#include "platform/Fd.h"

namespace vantry::fuzzing {

class Wire {
  public:
    explicit Wire(std::string_view incoming);
    // Cancels the connection and waits for the pump.
    ~Wire();
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // The near end, open and ready.
    const std::shared_ptr<Conn>& conn() const { return conn_; }
    // Cancels the near end and returns every byte it sent.
    std::string answer();

  private:
    void pump();

    std::string incoming_;
    std::string answer_;
    Fd peer_;
    std::shared_ptr<Conn> conn_;
    std::thread pump_;
};

}  // namespace vantry::fuzzing
