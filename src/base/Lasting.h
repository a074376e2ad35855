#pragma once
// A value made once and never destroyed, for the paths and locks that threads left to end
// alone (a disk session that outlives its mount, a reaper) may still use while the process
// runs its static destructors on the way out.

#include <memory>
#include <new>
#include <utility>

namespace vantry {

template <typename T>
class Lasting {
  public:
    template <typename... Args>
    explicit Lasting(Args&&... args) {
        std::construct_at(value(), std::forward<Args>(args)...);
    }
    Lasting(const Lasting&) = delete;
    Lasting& operator=(const Lasting&) = delete;
    // No destructor of T runs, on purpose.
    ~Lasting() = default;

    T& operator*() { return *value(); }
    const T& operator*() const { return *value(); }
    T* operator->() { return value(); }
    const T* operator->() const { return value(); }

  private:
    T* value() { return std::launder(reinterpret_cast<T*>(storage_)); }
    const T* value() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace vantry
