#pragma once
// A connection for feeding a fuzz input to code that reads a Conn: the peer sends the input
// and then ends its stream, and keeps everything sent back.
//
// An input that fits the socket buffer is written at once and the answer is read back
// afterwards, with no thread: a thread per input costs more than most targets' own work.
// The near end may then queue up to kAnswerRoom bytes of answer unread (as root; else what
// the system allows); targets keep their answers below that. A larger input is fed by a pump
// thread that also reads the answer, so neither side can block the other.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/Conn.h"
#include "base/Fd.h"

namespace vantry::fuzzing {

inline constexpr size_t kDirectInput = 128 << 10;
inline constexpr int kAnswerRoom = 8 << 20;

class Wire {
  public:
    explicit Wire(std::string_view incoming);
    // Cancels the connection and, with a pump, waits for it.
    ~Wire();
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // The near end, open and ready.
    const std::shared_ptr<Conn>& conn() const { return conn_; }
    // Cancels the near end and returns every byte it sent.
    std::string answer();

  private:
    void pump();
    void drain();

    std::string incoming_;
    std::string answer_;
    Fd peer_;
    std::shared_ptr<Conn> conn_;
    std::thread pump_;
    bool done_ = false;
};

}  // namespace vantry::fuzzing
