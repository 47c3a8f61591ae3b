#include "http_fetch.h"

#include "shared_library.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

struct Curl
{
    decltype(&curl_global_init) globalInit = nullptr;
    decltype(&curl_easy_init) init = nullptr;
    decltype(&curl_easy_cleanup) cleanup = nullptr;
    CURLcode (*setopt)(CURL *, CURLoption, ...) = nullptr;
    CURLcode (*getinfo)(CURL *, CURLINFO, ...) = nullptr;
    decltype(&curl_easy_perform) perform = nullptr;
    decltype(&curl_easy_strerror) error = nullptr;
    decltype(&curl_easy_header) header = nullptr;
    decltype(&curl_slist_append) append = nullptr;
    decltype(&curl_slist_free_all) freeList = nullptr;
    Status loaded = Done {};
};

const Curl &curl()
{
    static const Curl loaded = [] {
        static SharedLibrary library("libcurl.so.4");
        Curl f;
        library.bind(f.globalInit, "curl_global_init");
        library.bind(f.init, "curl_easy_init");
        library.bind(f.cleanup, "curl_easy_cleanup");
        library.bind(f.setopt, "curl_easy_setopt");
        library.bind(f.getinfo, "curl_easy_getinfo");
        library.bind(f.perform, "curl_easy_perform");
        library.bind(f.error, "curl_easy_strerror");
        library.bind(f.header, "curl_easy_header");
        library.bind(f.append, "curl_slist_append");
        library.bind(f.freeList, "curl_slist_free_all");
        f.loaded = library.loaded();
        if (f.loaded && f.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            f.loaded = Failure { .reason = "libcurl cannot start" };
        return f;
    }();
    return loaded;
}

// Where the body goes, and how much of it has come.
struct Sink
{
    int fd = -1;
    std::string *text = nullptr;
    std::uint64_t maxSize = 0;
    std::uint64_t size = 0;
    bool tooLarge = false;
    int writeError = 0;
    std::vector<DigestStream> *digests = nullptr; // of what is written to fd
    const std::vector<DigestKind> *kinds = nullptr; // of the digests
    bool digestsStarted = false;
    std::string digestError;
};

// The cap is checked here as the bytes come, for a server that sends no length or a wrong one;
// The digests start with the body: a source that is not modified sends none, and starting
// them (libcrypto's providers) would cost such an update a sixth of its time.
bool startDigests(Sink &sink)
{
    if (sink.digests == nullptr || sink.digestsStarted)
        return true;
    for (std::size_t i = 0; i < sink.digests->size(); ++i)
        if (const Status started = (*sink.digests)[i].start((*sink.kinds)[i]); !started) {
            sink.digestError = started.failure().reason;
            return false;
        }
    sink.digestsStarted = true;
    return true;
}

// CURLOPT_MAXFILESIZE_LARGE refuses one that announces too many before the body starts.
std::size_t onBody(char *data, std::size_t, std::size_t count, void *user)
{
    Sink &sink = *static_cast<Sink *>(user);
    if (sink.size + count > sink.maxSize) {
        sink.tooLarge = true;
        return 0;
    }
    if (!startDigests(sink))
        return 0;
    if (sink.text != nullptr)
        sink.text->append(data, count);
    else
        for (std::size_t done = 0; done < count;) {
            const ssize_t wrote = ::write(sink.fd, data + done, count - done);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote < 0) {
                sink.writeError = errno;
                return 0;
            }
            done += static_cast<std::size_t>(wrote);
        }
    if (sink.digests != nullptr)
        for (DigestStream &digest : *sink.digests)
            digest.add(data, count);
    sink.size += count;
    return count;
}

std::string headerValue(const Curl &f, CURL *handle, const char *name)
{
    curl_header *header = nullptr;
    if (f.header(handle, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr)
        return {};
    return header->value;
}

enum class Outcome { Done, Retry, NextMirror, Stop };

struct Attempt
{
    Outcome outcome = Outcome::Done;
    std::string reason;
    FetchAnswer answer;
};

Attempt attempt(const Curl &f, const FetchRequest &request, const std::string &url, Sink &sink,
    bool conditional)
{
    Attempt result;
    CURL *handle = f.init();
    if (handle == nullptr)
        return { Outcome::Stop, "libcurl cannot start a transfer", {} };
    char errors[CURL_ERROR_SIZE] = {};
    curl_slist *headers = nullptr;
    if (conditional && !request.etag.empty())
        headers = f.append(headers, ("If-None-Match: " + request.etag).c_str());
    if (conditional && !request.lastModified.empty())
        headers = f.append(headers, ("If-Modified-Since: " + request.lastModified).c_str());
    f.setopt(handle, CURLOPT_URL, url.c_str());
    f.setopt(handle, CURLOPT_ERRORBUFFER, errors);
    f.setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Neither the URL nor a redirect may reach anything but a web server: no file://, no ftp.
    if (f.setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK
        || f.setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK) {
        f.cleanup(handle);
        return { Outcome::Stop,
            "this libcurl cannot be held to http and https (7.85 or later is needed)", {} };
    }
    f.setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    f.setopt(handle, CURLOPT_MAXREDIRS, 10L);
    f.setopt(handle, CURLOPT_USERAGENT, request.userAgent.c_str());
    f.setopt(handle, CURLOPT_CONNECTTIMEOUT, request.connectTimeout);
    f.setopt(handle, CURLOPT_LOW_SPEED_LIMIT, request.lowSpeedLimit);
    f.setopt(handle, CURLOPT_LOW_SPEED_TIME, request.lowSpeedTime);
    f.setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxSize));
    f.setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    f.setopt(handle, CURLOPT_WRITEDATA, &sink);
    f.setopt(handle, CURLOPT_HTTPHEADER, headers);
    if (!request.caFile.empty())
        f.setopt(handle, CURLOPT_CAINFO, request.caFile.c_str());
    if (!request.user.empty()) {
        // Sent to the host of the URL only, never to one a redirect leads to.
        f.setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        f.setopt(handle, CURLOPT_USERNAME, request.user.c_str());
        f.setopt(handle, CURLOPT_PASSWORD, request.password.c_str());
    }
    const CURLcode code = f.perform(handle);
    long status = 0;
    f.getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK) {
        result.answer.url = url;
        result.answer.etag = headerValue(f, handle, "ETag");
        result.answer.lastModified = headerValue(f, handle, "Last-Modified");
        result.answer.size = sink.size;
    }
    f.freeList(headers);
    f.cleanup(handle);

    if (sink.writeError != 0)
        return { Outcome::Stop,
            std::string("cannot write the download: ") + std::strerror(sink.writeError), {} };
    if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
        return { Outcome::NextMirror,
            "the file is larger than max-size (" + std::to_string(request.maxSize) + " bytes)",
            {} };
    if (code != CURLE_OK) {
        std::string reason = errors[0] != '\0' ? errors : f.error(code);
        // Faults of the network or of a server that may pass; not those of its certificate,
        // of a redirect to another scheme, or of the URL itself.
        const bool passing = code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT
            || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_PARTIAL_FILE
            || code == CURLE_GOT_NOTHING || code == CURLE_COULDNT_RESOLVE_HOST
            || code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_HTTP2
            || code == CURLE_HTTP2_STREAM;
        return { passing ? Outcome::Retry : Outcome::NextMirror, reason, {} };
    }
    if (status == 304 && conditional) {
        result.answer.notModified = true;
        return result;
    }
    if (status >= 500)
        return { Outcome::Retry, "the server answered " + std::to_string(status), {} };
    if (status != 200)
        return { Outcome::NextMirror, "the server answered " + std::to_string(status), {} };
    return result;
}

Result<FetchAnswer> fetch(const FetchRequest &request, Sink &sink, bool conditional)
{
    const Curl &f = curl();
    if (!f.loaded)
        return f.loaded.failure();
    std::string reasons;
    std::string last;
    for (const std::string &url : request.urls) {
        long delay = request.retryDelay;
        for (int tried = 1;; ++tried) {
            sink.size = 0;
            sink.tooLarge = false;
            if (sink.text != nullptr)
                sink.text->clear();
            else if (::ftruncate(sink.fd, 0) != 0 || ::lseek(sink.fd, 0, SEEK_SET) != 0)
                return Failure {
                    .reason = std::string("cannot write the download: ") + std::strerror(errno),
                    .systemError = errno,
                    .place = { .name = url },
                };
            sink.digestsStarted = false;
            Attempt done = attempt(f, request, url, sink, conditional);
            last = url;
            // An empty body starts them here.
            if (done.outcome == Outcome::Done && !done.answer.notModified)
                static_cast<void>(startDigests(sink));
            if (!sink.digestError.empty())
                return Failure { .reason = sink.digestError, .place = { .name = url } };
            if (done.outcome == Outcome::Done) {
                if (sink.digests != nullptr && !done.answer.notModified)
                    for (DigestStream &digest : *sink.digests)
                        done.answer.digests.push_back(digest.finish());
                return done.answer;
            }
            const bool again = done.outcome == Outcome::Retry && tried < request.attempts;
            if (done.outcome == Outcome::Stop || !again) {
                if (!reasons.empty())
                    reasons += "; ";
                reasons += (request.urls.size() > 1 ? url + ": " : std::string()) + done.reason
                    + (tried > 1 ? " (" + std::to_string(tried) + " tries)" : "");
            }
            if (done.outcome == Outcome::Stop)
                return Failure { .reason = reasons, .place = { .name = url } };
            if (!again)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            delay *= 2;
        }
    }
    return Failure { .reason = reasons.empty() ? "no URL to fetch" : reasons,
        .place = { .name = last } };
}

// What a child sends back: its answer or its failure, each field as its length and its bytes.
void put(std::string &out, std::string_view field)
{
    const std::uint64_t size = field.size();
    out.append(reinterpret_cast<const char *>(&size), sizeof size);
    out.append(field);
}

void put(std::string &out, std::uint64_t number)
{
    put(out, std::to_string(number));
}

std::string message(const Result<FetchAnswer> &result, const std::string *text)
{
    std::string out;
    if (!result) {
        const Failure &failure = result.failure();
        put(out, "failure");
        put(out, failure.reason);
        put(out, static_cast<std::uint64_t>(failure.systemError));
        put(out, failure.place.name);
        put(out, failure.place.line);
        put(out, failure.place.word);
        return out;
    }
    put(out, "answer");
    put(out, result->notModified ? 1 : 0);
    put(out, result->url);
    put(out, result->etag);
    put(out, result->lastModified);
    put(out, result->size);
    put(out, result->digests.size());
    for (const std::string &digest : result->digests)
        put(out, digest);
    put(out, text != nullptr ? *text : std::string());
    return out;
}

// A child that ended before it sent back its whole answer; how, in words after the reason.
Failure ended(const FetchRequest &request, const std::string &how)
{
    return Failure { .reason = "the download ended unexpectedly" + how,
        .place = { .name = request.urls.empty() ? std::string() : request.urls.front() } };
}

struct Reader
{
    std::string_view rest;
    bool whole = true;

    std::string field()
    {
        std::uint64_t size = 0;
        if (rest.size() < sizeof size) {
            whole = false;
            return {};
        }
        std::memcpy(&size, rest.data(), sizeof size);
        rest.remove_prefix(sizeof size);
        if (rest.size() < size) {
            whole = false;
            return {};
        }
        std::string value(rest.substr(0, size));
        rest.remove_prefix(size);
        return value;
    }

    std::uint64_t number()
    {
        const std::string value = field();
        std::uint64_t n = 0;
        for (const char c : value) {
            if (c < '0' || c > '9') {
                whole = false;
                return 0;
            }
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return n;
    }
};

// What a child that ran to its end sent back; a failure that names the request's first URL when
// the message is not whole.
Result<FetchAnswer> parsed(std::string_view bytes, std::string *text, const FetchRequest &request)
{
    Reader in { bytes };
    const std::string kind = in.field();
    if (kind == "failure") {
        // A braced list is read in its order, the order the fields were sent in.
        Failure failure { .reason = in.field(),
            .systemError = static_cast<int>(in.number()),
            .place = { .name = in.field(), .line = in.number(), .word = in.field() } };
        if (!in.whole)
            return ended(request, "");
        return failure;
    }
    if (kind != "answer")
        return ended(request, "");
    FetchAnswer answer;
    answer.notModified = in.number() != 0;
    answer.url = in.field();
    answer.etag = in.field();
    answer.lastModified = in.field();
    answer.size = in.number();
    const std::uint64_t digests = in.number();
    for (std::uint64_t i = 0; i < digests && in.whole; ++i)
        answer.digests.push_back(in.field());
    std::string body = in.field();
    if (!in.whole || !in.rest.empty())
        return ended(request, "");
    if (text != nullptr)
        *text = std::move(body);
    return answer;
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

// Runs fetch in a child process and gives back what it sent. The child shares fd (the file the
// caller named) and ends with _exit, so that none of the caller's objects it holds a copy of
// (a download file that removes itself, say) is destroyed twice.
Result<FetchAnswer> fetchInChild(
    const FetchRequest &request, int fd, std::string *text, bool conditional)
{
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0)
        return Failure {
            .reason = std::string("cannot start the download: ") + std::strerror(errno),
            .systemError = errno,
        };
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(channel[0]);
        ::close(channel[1]);
        return Failure {
            .reason = std::string("cannot start the download: ") + std::strerror(error),
            .systemError = error,
        };
    }
    if (child == 0) {
        ::close(channel[0]);
        // A caller ended by a signal takes its download with it; the child goes too, rather
        // than write on into a file that is gone.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(1);
        std::string out;
        try {
            Sink sink;
            sink.fd = fd;
            sink.text = text;
            sink.maxSize = request.maxSize;
            std::vector<DigestStream> digests(text == nullptr ? request.digests.size() : 0);
            if (!digests.empty()) {
                sink.digests = &digests;
                sink.kinds = &request.digests;
            }
            const Result<FetchAnswer> result = fetch(request, sink, conditional);
            out = message(result, text);
        } catch (const std::exception &error) {
            out = message(Failure { .reason = error.what() }, nullptr);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(writeAll(channel[1], out) ? 0 : 1);
    }
    ::close(channel[1]);
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return parsed(bytes, text, request);
    return ended(request,
        WIFSIGNALED(status) ? std::string(" (") + ::strsignal(WTERMSIG(status)) + ")"
                            : std::string());
}

} // namespace

Result<FetchAnswer> fetchTo(const FetchRequest &request, int fd)
{
    return fetchInChild(
        request, fd, nullptr, !request.etag.empty() || !request.lastModified.empty());
}

Result<FetchAnswer> fetchText(const FetchRequest &request, std::string &text)
{
    return fetchInChild(request, -1, &text, false);
}
