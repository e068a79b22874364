/*
 * Sends HTTP requests through libcurl in three ways that share one set-up step: blocking with the
 * whole body, asynchronous with the whole body, and blocking with the body streamed to handlers.
 * The asynchronous way hands its transfer to a single background thread, which runs the libcurl
 * multi handle and calls back when a transfer ends. A gate per Asio context then decides whether
 * the waiting coroutine may still be resumed. libcurl keeps raw pointers into the request, the
 * answer and the error buffer, so these must stay in place from set-up until the transfer is over.
 * An HTTP error status is an ordinary answer; only transfer problems and stops become errors.
 */
#include "core/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include "fmt/format.h"

namespace qh::http {
namespace {

void global_init() {
  static std::once_flag once;
  // Global set-up must not race with itself, so clients created at the same time on several
  // threads share one guarded call.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where write_body puts the answer. Without a limit the body may grow freely; `overflowed` tells a
// refused body from other write errors.
struct BodySink {
  std::string* body;
  std::optional<std::size_t> limit;
  bool overflowed = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  // Tested before appending, so the body never exceeds the limit. With a limit of 10 and 8 bytes
  // held, a piece of 2 fits and a piece of 3 ends the transfer.
  if (sink->limit && sink->body->size() + size * count > *sink->limit) {
    sink->overflowed = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, size * count);
  return size * count;
}

// libcurl calls this once per header line. Names are lower-cased, so "Content-Type: text/html\r\n"
// is stored as "content-type" with "text/html". A repeated header keeps one entry per line, in
// order of arrival.
size_t write_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<Headers*>(user);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new response (after 100 Continue) starts a new header block
    return size * count;
  }
  auto colon = line.find(':');
  // Lines without a colon, such as the blank one that ends the block, are skipped, but their full
  // length is still returned because a shorter count would abort the transfer.
  if (colon == std::string::npos) return size * count;
  std::string name = line.substr(0, colon);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  std::string value = line.substr(colon + 1);
  auto first = value.find_first_not_of(" \t");
  auto last = value.find_last_not_of(" \t\r\n");
  value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
  headers->emplace_back(std::move(name), std::move(value));
  return size * count;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

Result<Client> Client::create(ClientOptions options) {
  global_init();
  if (!options.ca_file.empty()) {
    std::error_code ec;
    // The overload with an error code does not throw; a path that cannot be examined counts as not
    // found. Checking here reports a wrong path when the client is built rather than at the first
    // request.
    if (!std::filesystem::is_regular_file(options.ca_file, ec)) {
      return std::unexpected(fmt::format("error building HTTP client: CA file not found: {}", options.ca_file));
    }
  }
  return Client(std::move(options));
}

namespace {

// One transfer handle set up for a request with the client's options; the header list and the
// error buffer live as long as the handle.
struct Transfer {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, ListDeleter> header_list;
  std::unique_ptr<curl_slist, ListDeleter> resolve_list;
  std::unique_ptr<curl_slist, ListDeleter> connect_to_list;
  // prepare() gives libcurl the address of this array, so a Transfer must not be moved or copied
  // elsewhere once prepared.
  char error_buffer[CURL_ERROR_SIZE] = {0};

  std::string cause(CURLcode code) const {
    // The buffer holds the more specific text when libcurl wrote one; otherwise the general text
    // for the code is used.
    return error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
  }
};

// Applies everything the three ways of sending have in common; the caller then adds its own
// callbacks. Most pointers set here are borrowed, so the request's body and the lists in `t` must
// outlive the transfer.
Result<void> prepare(Transfer& t, const Request& request, const ClientOptions& options) {
  t.easy.reset(curl_easy_init());
  if (!t.easy) return std::unexpected("could not create a transfer handle");
  CURL* h = t.easy.get();
  for (const auto& [name, value] : request.headers) {
    curl_slist* next = curl_slist_append(t.header_list.get(), fmt::format("{}: {}", name, value).c_str());
    // A failed append leaves the existing list intact and still owned by `t`, so returning here
    // frees it.
    if (!next) return std::unexpected("out of memory");
    // After the first entry the append returns the same head again. Without the release, reset()
    // would free the very list it is about to own.
    t.header_list.release();
    t.header_list.reset(next);
  }
  auto fill = [](std::unique_ptr<curl_slist, ListDeleter>& list, const std::vector<std::string>& entries) {
    for (const auto& entry : entries) {
      curl_slist* next = curl_slist_append(list.get(), entry.c_str());
      if (!next) return false;
      list.release();
      list.reset(next);
    }
    return true;
  };
  if (!fill(t.resolve_list, options.resolve) || !fill(t.connect_to_list, options.connect_to)) {
    return std::unexpected("out of memory");
  }
  if (t.resolve_list) curl_easy_setopt(h, CURLOPT_RESOLVE, t.resolve_list.get());
  if (t.connect_to_list) curl_easy_setopt(h, CURLOPT_CONNECT_TO, t.connect_to_list.get());
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed: a 302 comes back to the caller as the answer, with its location
  // header.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for time-outs, which do not work well in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error_buffer);
  // The first option checks the certificate chain, the second that the certificate matches the
  // host name.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  // Both time-outs are passed as milliseconds. Left unset, libcurl's defaults apply: 300 seconds
  // to connect and no limit on the whole transfer.
  if (options.connect_timeout) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  }
  if (options.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout->count()));
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Setting only the method word to HEAD would leave libcurl waiting for a body that never
    // comes.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // POST and PUT take this path even with an empty body, so that they announce a length of zero.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    // The explicit size lets a body contain zero bytes; without it libcurl would stop at the first
    // one.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (t.header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.header_list.get());
  return {};
}

// The state of one streamed transfer, seen by libcurl's callbacks.
struct StreamState {
  CURL* easy = nullptr;
  StreamHandlers* handlers = nullptr;
  Headers headers;
  // Set once the response has been reported, so on_response runs at most once per transfer.
  bool answered = false;
  // Set when a handler asked for the end, which lets stream() tell a wanted stop from a network
  // failure.
  bool stopped = false;

  bool deliver_response() {
    answered = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // A missing handler counts as consent to go on; a handler that returns false stops the
    // transfer.
    return !handlers->on_response || handlers->on_response(status, headers);
  }
};

size_t stream_body(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<StreamState*>(user);
  const size_t length = size * count;
  // The first piece of body shows that the headers are complete, so status and headers are
  // reported here, ahead of any data.
  if (!state->answered && !state->deliver_response()) {
    state->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (state->handlers->on_data && !state->handlers->on_data(std::string_view(data, length))) {
    state->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// libcurl also calls this while no data arrives, about once a second, so a stop request takes
// effect even when the server is silent. A non-zero result aborts the transfer.
int stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<StreamState*>(user);
  if (state->handlers->stop_requested && state->handlers->stop_requested()) {
    state->stopped = true;
    return 1;
  }
  return 0;
}

}  // namespace

namespace {

// A whole-body transfer: the handle with the request it sends and the answer it fills.
struct BodyTransfer {
  Transfer t;
  Request request;  // the handle reads the address and the body from here
  Response response;
  BodySink sink;

  std::string failure(const std::string& cause) const {
    return fmt::format("error sending request for url ({}): {}", request.url, cause);
  }

  // Leaves pointers to this object's own members in the handle, so the object must stay at its
  // address afterwards.
  Result<void> prepare(const ClientOptions& options) {
    if (auto ready = http::prepare(t, request, options); !ready) return std::unexpected(failure(ready.error()));
    CURL* h = t.easy.get();
    sink = BodySink{&response.body, options.max_body_bytes};
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, write_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
    return {};
  }

  // Turns the finished transfer into the caller's result. It moves the response out, so it is
  // meant to be called once.
  Result<Response> outcome(CURLcode code) {
    // Tested before the code, because an overflow also shows up as a plain write error, whose text
    // would hide the real reason.
    if (sink.overflowed) return std::unexpected(failure(fmt::format("response body exceeds {} bytes", *sink.limit)));
    if (code != CURLE_OK) return std::unexpected(failure(t.cause(code)));
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
    return std::move(response);
  }
};

// One thread of the process drives every asynchronous transfer through a libcurl multi handle, so
// that waiting requests hold no thread of their callers. It lives until the process ends.
class TransferThread {
 public:
  // A transfer on its way through the background thread, with the callback for its result. Held by
  // unique_ptr, it keeps its address while ownership passes from the caller to the queue and on to
  // the running map.
  struct Pending {
    BodyTransfer transfer;
    std::move_only_function<void(Result<Response>)> done;
  };

  static TransferThread& instance() {
    static TransferThread* thread = new TransferThread();  // never destroyed: transfers may be running at exit
    return *thread;
  }

  void start(std::unique_ptr<Pending> pending) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(pending));
    }
    // Cuts short the wait in run(). A wake-up sent while the thread is not waiting makes its next
    // poll return at once, so a transfer queued in between is not delayed.
    curl_multi_wakeup(multi_);
  }

 private:
  TransferThread() : multi_(curl_multi_init()) {
    // The members are already initialized when the constructor body runs, so the new thread finds
    // the queue and its mutex ready.
    std::thread([this] { run(); }).detach();
  }

  void run() {
    // Owns each transfer while libcurl works on it, keyed by its handle. Only this thread uses the
    // map, so it needs no lock.
    std::map<CURL*, std::unique_ptr<Pending>> running;
    while (true) {
      {
        std::lock_guard lock(mutex_);
        for (auto& pending : incoming_) {
          CURL* h = pending->transfer.t.easy.get();
          if (curl_multi_add_handle(multi_, h) != CURLM_OK) {
            pending->done(std::unexpected(pending->transfer.failure("could not start the transfer")));
            // The refused entry stays in `incoming_` and is freed by the clear() below.
            continue;
          }
          running.emplace(h, std::move(pending));
        }
        incoming_.clear();
      }
      int active = 0;
      curl_multi_perform(multi_, &active);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        // Handle and code are copied first, because the message is no longer valid after the
        // handle is removed.
        CURL* h = message->easy_handle;
        const CURLcode code = message->data.result;
        curl_multi_remove_handle(multi_, h);
        // Extracting moves ownership into `node`, so the transfer lives through its callback and
        // is freed at the end of this pass, after its handle has left the multi handle.
        auto node = running.extract(h);
        if (node.empty()) continue;
        auto& pending = *node.mapped();
        pending.done(pending.transfer.outcome(code));
      }
      // Sleeps until a socket is ready, a wake-up arrives or a second has passed.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Pending>> incoming_;
};

// A caller's execution context (a runtime's task pool) can end while one of its transfers is still
// running. Each context gets a gate, closed when the context shuts down (before its scheduler is
// destroyed): a finished transfer resumes its caller only through an open gate and under the gate's
// lock, so the transfer thread never posts into a context that is being torn down.
class CompletionGate : public asio::execution_context::service {
 public:
  // Asio finds the service by this id, which gives each context one gate, created on first use.
  inline static asio::execution_context::id id;

  // Held through a shared_ptr, so a transfer that ends after its context is gone can still lock
  // the gate and read that it is closed.
  struct State {
    std::mutex mutex;
    bool open = true;
  };

  explicit CompletionGate(asio::execution_context& context)
      : asio::execution_context::service(context), state_(std::make_shared<State>()) {}

  std::shared_ptr<State> state() const { return state_; }

  // Resumes through `resume` while the context lives; otherwise keeps `handler` for good: running
  // or destroying a handler of a context that is gone would touch its freed scheduler.
  template <class Handler, class Resume>
  static void complete(const std::shared_ptr<State>& gate, Handler handler, Resume resume) {
    std::lock_guard lock(gate->mutex);
    // Resuming under the lock makes a concurrent shutdown() wait until the handler has been handed
    // over.
    if (gate->open) return resume(std::move(handler));
    static auto* parked = new std::vector<std::move_only_function<void()>>();  // reachable, never run
    parked->push_back([handler = std::move(handler)]() mutable {});
  }

 private:
  void shutdown() override {
    // Once this returns, later completions find the gate closed and park their handlers instead.
    std::lock_guard lock(state_->mutex);
    state_->open = false;
  }

  std::shared_ptr<State> state_;
};

}  // namespace

Result<Response> Client::send(const Request& request) const {
  // The copy of the request gives the handle strings that live as long as the transfer. This call
  // blocks until the transfer ends.
  BodyTransfer transfer{.request = request};
  if (auto ready = transfer.prepare(options_); !ready) return std::unexpected(ready.error());
  return transfer.outcome(curl_easy_perform(transfer.t.easy.get()));
}

asio::awaitable<Result<Response>> Client::async_send(Request request) const {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Result<Response>)>(
      [options = options_](auto handler, Request request) {
        auto& context =
            asio::query(asio::get_associated_executor(handler), asio::execution::context_as<asio::execution_context&>);
        auto gate = asio::use_service<CompletionGate>(context).state();
        // The last step of either path: it passes the gate, then resumes the coroutine on the
        // coroutine's own executor.
        auto finish = [handler = std::move(handler), gate = std::move(gate)](Result<Response> result) mutable {
          // Capturing the result by reference works because complete() calls this function before
          // it returns, or not at all.
          CompletionGate::complete(gate, std::move(handler), [&result](auto handler) {
            auto resume_on = asio::get_associated_executor(handler);
            asio::dispatch(resume_on, [handler = std::move(handler), result = std::move(result)]() mutable {
              // The null exception pointer means nothing is thrown into the coroutine; failures
              // travel inside the Result.
              handler(nullptr, std::move(result));
            });
          });
        };
        auto pending = std::make_unique<TransferThread::Pending>();
        // The request has to be in its final place before prepare(), which points the handle at
        // its body.
        pending->transfer.request = std::move(request);
        if (auto ready = pending->transfer.prepare(options); !ready) return finish(std::unexpected(ready.error()));
        // Set before start(), since the transfer may finish before that call returns.
        pending->done = std::move(finish);
        TransferThread::instance().start(std::move(pending));
      },
      asio::use_awaitable, std::move(request));
}

// Blocks the calling thread and runs the handlers on it from inside libcurl. The result is the
// HTTP status, whatever it is, or an error text when the transfer failed or was stopped.
Result<long> Client::stream(const Request& request, StreamHandlers& handlers) const {
  auto fail = [&](const std::string& cause) -> Result<long> {
    return std::unexpected(fmt::format("error sending request for url ({}): {}", request.url, cause));
  };
  Transfer t;
  if (auto ready = prepare(t, request, options_); !ready) return fail(ready.error());
  CURL* h = t.easy.get();
  StreamState state;
  state.easy = h;
  state.handlers = &handlers;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, stream_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, write_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state.headers);
  // Progress reporting is off by default; without this line stream_progress would not be called
  // and stop requests would go unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, stream_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
  if (options_.stall_timeout) {
    // Together these end a transfer that stays below 1 byte per second for the given number of
    // seconds, while a long stream that keeps moving may go on.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_timeout->count()));
  }

  CURLcode code = curl_easy_perform(h);
  // Has to precede the code check, as a stop also makes libcurl return an error.
  if (state.stopped) return std::unexpected("transfer stopped");
  if (code != CURLE_OK) return fail(t.cause(code));
  // An answer without a body, such as a 204, never reaches stream_body, so its status and headers
  // are reported here.
  if (!state.answered && !state.deliver_response()) return std::unexpected("transfer stopped");
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Gives the number with its phrase, as in "404 Not Found". A code without an entry keeps its
// number: 599 becomes "599 <unknown status code>".
std::string status_text(long status) {
  const char* phrase = nullptr;
  switch (status) {
    case 100:
      phrase = "Continue";
      break;
    case 101:
      phrase = "Switching Protocols";
      break;
    case 102:
      phrase = "Processing";
      break;
    case 200:
      phrase = "OK";
      break;
    case 201:
      phrase = "Created";
      break;
    case 202:
      phrase = "Accepted";
      break;
    case 203:
      phrase = "Non Authoritative Information";
      break;
    case 204:
      phrase = "No Content";
      break;
    case 205:
      phrase = "Reset Content";
      break;
    case 206:
      phrase = "Partial Content";
      break;
    case 207:
      phrase = "Multi-Status";
      break;
    case 208:
      phrase = "Already Reported";
      break;
    case 226:
      phrase = "IM Used";
      break;
    case 300:
      phrase = "Multiple Choices";
      break;
    case 301:
      phrase = "Moved Permanently";
      break;
    case 302:
      phrase = "Found";
      break;
    case 303:
      phrase = "See Other";
      break;
    case 304:
      phrase = "Not Modified";
      break;
    case 305:
      phrase = "Use Proxy";
      break;
    case 307:
      phrase = "Temporary Redirect";
      break;
    case 308:
      phrase = "Permanent Redirect";
      break;
    case 400:
      phrase = "Bad Request";
      break;
    case 401:
      phrase = "Unauthorized";
      break;
    case 402:
      phrase = "Payment Required";
      break;
    case 403:
      phrase = "Forbidden";
      break;
    case 404:
      phrase = "Not Found";
      break;
    case 405:
      phrase = "Method Not Allowed";
      break;
    case 406:
      phrase = "Not Acceptable";
      break;
    case 407:
      phrase = "Proxy Authentication Required";
      break;
    case 408:
      phrase = "Request Timeout";
      break;
    case 409:
      phrase = "Conflict";
      break;
    case 410:
      phrase = "Gone";
      break;
    case 411:
      phrase = "Length Required";
      break;
    case 412:
      phrase = "Precondition Failed";
      break;
    case 413:
      phrase = "Payload Too Large";
      break;
    case 414:
      phrase = "URI Too Long";
      break;
    case 415:
      phrase = "Unsupported Media Type";
      break;
    case 416:
      phrase = "Range Not Satisfiable";
      break;
    case 417:
      phrase = "Expectation Failed";
      break;
    case 418:
      phrase = "I'm a teapot";
      break;
    case 421:
      phrase = "Misdirected Request";
      break;
    case 422:
      phrase = "Unprocessable Entity";
      break;
    case 423:
      phrase = "Locked";
      break;
    case 424:
      phrase = "Failed Dependency";
      break;
    case 426:
      phrase = "Upgrade Required";
      break;
    case 428:
      phrase = "Precondition Required";
      break;
    case 429:
      phrase = "Too Many Requests";
      break;
    case 431:
      phrase = "Request Header Fields Too Large";
      break;
    case 451:
      phrase = "Unavailable For Legal Reasons";
      break;
    case 500:
      phrase = "Internal Server Error";
      break;
    case 501:
      phrase = "Not Implemented";
      break;
    case 502:
      phrase = "Bad Gateway";
      break;
    case 503:
      phrase = "Service Unavailable";
      break;
    case 504:
      phrase = "Gateway Timeout";
      break;
    case 505:
      phrase = "HTTP Version Not Supported";
      break;
    case 506:
      phrase = "Variant Also Negotiates";
      break;
    case 507:
      phrase = "Insufficient Storage";
      break;
    case 508:
      phrase = "Loop Detected";
      break;
    case 510:
      phrase = "Not Extended";
      break;
    case 511:
      phrase = "Network Authentication Required";
      break;
    default:
      break;
  }
  return fmt::format("{} {}", status, phrase ? phrase : "<unknown status code>");
}

std::string decode_error_text(const std::string& cause) {
  return fmt::format("error decoding response body: {}", cause);
}

}  // namespace qh::http
