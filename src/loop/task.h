// Task<T>: a job written as straight-line code that waits for the event loop
// (a C++20 coroutine). A task does nothing until it is awaited (co_await
// task) or handed to the loop (Loop::spawn, Loop::detach, Loop::run); it
// then runs until its first wait, and the loop resumes it when what it waits
// for has come. Awaiting a task runs it and gives its co_return value.
//
// Ownership: the Task object owns the coroutine. Destroying it, or the task
// that awaits it, cancels it wherever it waits: every wait of the loop is an
// object inside the coroutine and takes itself out of the loop when it goes.
// That is the one way a task is cancelled; it never sees a cancellation.
//
// Rules for writing one:
// - parameters by value (a reference parameter must outlive the task, and
//   a temporary does not when the task is kept to be awaited later);
// - nothing is thrown out of a task: errors are values (an exception that
//   escapes ends the process, as any unhandled one does);
// - never co_await inside the condition of an if, while, for or switch (nor
//   inside a test macro, which expands to an if): g++ 12 miscompiles the
//   whole coroutine (it never runs). Await into a variable, then test it:
//       const bool woken = co_await loop.wait(list, deadline);
//       if (!woken) break;
//   scripts/check-style.sh refuses the pattern.
//
// Threads: the loop's.
#pragma once

#include <coroutine>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

namespace mp::loop {

template <class T>
class Task;

namespace detail {

// Resumes whoever awaits the finished task, without growing the stack.
struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> h) noexcept {
        if (auto next = h.promise().continuation) return next;
        return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
};

struct PromiseBase {
    std::coroutine_handle<> continuation;
    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    [[noreturn]] void unhandled_exception() const noexcept { std::terminate(); }
};

template <class T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() const noexcept {}
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle h) : h_(h) {}
    Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = std::exchange(other.h_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    explicit operator bool() const { return static_cast<bool>(h_); }
    bool done() const { return !h_ || h_.done(); }

    bool await_ready() const noexcept { return !h_ || h_.done(); }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        h_.promise().continuation = awaiting;
        return h_;
    }
    T await_resume() {
        if constexpr (!std::is_void_v<T>) return std::move(*h_.promise().value);
    }

    // For the loop: the coroutine, given up by the Task.
    Handle release() { return std::exchange(h_, {}); }

private:
    void reset() {
        if (h_) std::exchange(h_, {}).destroy();
    }
    Handle h_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

}  // namespace mp::loop
