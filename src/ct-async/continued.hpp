#pragma once

#include <utility>

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>

#include "ct-async/use_tuple.hpp"

namespace ct::async {

// A completion token whose operations continue the coroutine that awaits them. On a runtime of
// several threads, Asio hands an operation that completes at once (a write the socket takes
// whole, a read of bytes already there) to another thread unless its handler says it is a
// continuation: each such hop wakes a thread, and a relay that waits on every byte it passes
// pays that wake twice per message. With this token the coroutine goes on on the thread that
// finished the operation; other connections still spread over the runtime's threads.
template <typename Token>
struct continued_t {
    Token token;
};

template <typename Handler>
class continued_handler {
  public:
    explicit continued_handler(Handler handler) : handler_(std::move(handler)) {}

    template <typename... Args>
    void operator()(Args&&... args) {
        std::move(handler_)(std::forward<Args>(args)...);
    }

    friend bool asio_handler_is_continuation(continued_handler*) { return true; }

    Handler handler_;
};

// The coroutine form: `auto [ec, n] = co_await socket.async_read_some(buffer, use_tuple_continued);`.
inline constexpr continued_t<std::decay_t<decltype(use_tuple)>> use_tuple_continued{use_tuple};

}  // namespace ct::async

namespace boost::asio {

template <typename Token, typename... Signatures>
struct async_result<ct::async::continued_t<Token>, Signatures...> : async_result<Token, Signatures...> {
    template <typename Initiation>
    struct init_wrapper {
        Initiation initiation;

        template <typename Handler, typename... Args>
        void operator()(Handler&& handler, Args&&... args) {
            std::move(initiation)(ct::async::continued_handler<std::decay_t<Handler>>(std::forward<Handler>(handler)),
                                  std::forward<Args>(args)...);
        }
    };

    template <typename Initiation, typename RawToken, typename... Args>
    static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
        return async_result<Token, Signatures...>::initiate(
            init_wrapper<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)}, token.token,
            std::forward<Args>(args)...);
    }
};

template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, ct::async::continued_handler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
    static typename Associator<Handler, DefaultCandidate>::type get(
        const ct::async::continued_handler<Handler>& h) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.handler_);
    }
    static auto get(const ct::async::continued_handler<Handler>& h, const DefaultCandidate& c) noexcept
        -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler_, c)) {
        return Associator<Handler, DefaultCandidate>::get(h.handler_, c);
    }
};

}  // namespace boost::asio
