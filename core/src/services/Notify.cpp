#include <kiv/Notify>
#include <kiv/ref_ptr>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <streambuf>
#include <string>

namespace kiv {

namespace {

// Process-wide notify settings. Function-local statics so that notify() works from static
// initialisers of any library loaded with this one.
struct NotifySettings
{
    std::mutex mutex;                 // guards the handler
    std::atomic<int> level;           // read on every notify(): a load, no lock
    ref_ptr<NotifyHandler> handler;
    std::string rejectedLevel;        // an unreadable KIV_NOTIFY_LEVEL, reported once

    NotifySettings() : level(NOTICE), handler(new StandardNotifyHandler)
    {
        if (const char* env = std::getenv("KIV_NOTIFY_LEVEL"))
        {
            NotifySeverity parsed;
            if (parseLevel(env, parsed)) level = parsed;
            else rejectedLevel = env;
        }
    }

    static bool parseLevel(const char* raw, NotifySeverity& result)
    {
        // Surrounding blanks are tolerated ("WARN ", " 2").
        std::string trimmed(raw);
        const char* blanks = " \t\r\n";
        trimmed.erase(0, trimmed.find_first_not_of(blanks));
        trimmed.erase(trimmed.find_last_not_of(blanks) + 1);
        const char* text = trimmed.c_str();

        static const struct { const char* name; NotifySeverity severity; } kNames[] = {
            {"ALWAYS", ALWAYS}, {"FATAL", FATAL}, {"WARN", WARN}, {"WARNING", WARN},
            {"NOTICE", NOTICE}, {"INFO", INFO}, {"DEBUG_INFO", DEBUG_INFO}, {"DEBUG", DEBUG_INFO},
            {"DEBUG_FP", DEBUG_FP}};
        for (const auto& entry : kNames)
            if (strcasecmp(text, entry.name) == 0) { result = entry.severity; return true; }
        char* end = nullptr;
        long value = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && value >= ALWAYS && value <= DEBUG_FP) { result = NotifySeverity(value); return true; }
        return false;
    }
};

NotifySettings& settings()
{
    static NotifySettings s;
    return s;
}

void reportRejectedLevel();

// Unbuffered stream buffer that gathers characters into a line and hands each complete
// line (or whatever is pending at a flush) to the current handler.
class NotifyStreamBuffer : public std::streambuf
{
    public:
        explicit NotifyStreamBuffer(NotifySeverity severity) : _severity(severity) {}
        // Text left without an end of line when the thread ends is still delivered.
        ~NotifyStreamBuffer() override { if (!_line.empty()) dispatch(); }
        NotifyStreamBuffer(const NotifyStreamBuffer& other) : std::streambuf(), _severity(other._severity) {}

    protected:
        int_type overflow(int_type c) override
        {
            if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
            _line.push_back(traits_type::to_char_type(c));
            if (c == '\n') dispatch();
            return c;
        }

        std::streamsize xsputn(const char* s, std::streamsize n) override
        {
            for (std::streamsize i = 0; i < n; ++i)
            {
                _line.push_back(s[i]);
                if (s[i] == '\n') dispatch();
            }
            return n;
        }

        int sync() override
        {
            if (!_line.empty()) dispatch();
            return 0;
        }

    private:
        void dispatch()
        {
            ref_ptr<NotifyHandler> handler;
            {
                std::lock_guard<std::mutex> lock(settings().mutex);
                handler = settings().handler;
            }
            if (handler.valid()) handler->notify(_severity, _line.c_str());
            _line.clear();
        }

        NotifySeverity _severity;
        std::string _line;
};

class NullStreamBuffer : public std::streambuf
{
    protected:
        int_type overflow(int_type c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

struct NotifyStreams
{
    NotifyStreamBuffer buffers[DEBUG_FP + 1] = {
        NotifyStreamBuffer(ALWAYS), NotifyStreamBuffer(FATAL), NotifyStreamBuffer(WARN),
        NotifyStreamBuffer(NOTICE), NotifyStreamBuffer(INFO), NotifyStreamBuffer(DEBUG_INFO),
        NotifyStreamBuffer(DEBUG_FP)};
    std::ostream streams[DEBUG_FP + 1] = {
        std::ostream(&buffers[0]), std::ostream(&buffers[1]), std::ostream(&buffers[2]),
        std::ostream(&buffers[3]), std::ostream(&buffers[4]), std::ostream(&buffers[5]),
        std::ostream(&buffers[6])};
    NullStreamBuffer nullBuffer;
    std::ostream nullStream{&nullBuffer};
};

NotifyStreams& threadStreams()
{
    // One set per thread, so messages from two threads never interleave within a line.
    thread_local NotifyStreams streams;
    return streams;
}

}

void StandardNotifyHandler::notify(NotifySeverity, const char* message)
{
    std::fputs(message, stderr);
}

namespace {

void reportRejectedLevel()
{
    // Reported on first use rather than from the settings' constructor, which notify()
    // itself would re-enter. The flag is taken before writing, as the write calls back here.
    static std::atomic<bool> reported(false);
    if (reported.load(std::memory_order_acquire) || reported.exchange(true)) return;
    const std::string& rejected = settings().rejectedLevel;
    if (!rejected.empty() && settings().level.load() >= WARN)
        notify(WARN) << "Warning: KIV_NOTIFY_LEVEL \"" << rejected
                     << "\" is not a severity name or a number from 0 to 6; using NOTICE." << std::endl;
}

}

void setNotifyLevel(NotifySeverity severity)
{
    settings().level = severity;
}

NotifySeverity getNotifyLevel()
{
    return NotifySeverity(settings().level.load());
}

bool isNotifyEnabled(NotifySeverity severity)
{
    return severity <= settings().level.load();
}

void setNotifyHandler(NotifyHandler* handler)
{
    std::lock_guard<std::mutex> lock(settings().mutex);
    settings().handler = handler ? handler : new StandardNotifyHandler;
}

NotifyHandler* getNotifyHandler()
{
    // The reference taken under the lock outlives it: a plain pointer read under the lock could
    // be freed by a setNotifyHandler on another thread before the caller used it.
    thread_local ref_ptr<NotifyHandler> held;
    ref_ptr<NotifyHandler> current;
    {
        std::lock_guard<std::mutex> lock(settings().mutex);
        current = settings().handler;
    }
    held = current;   // the one held before is let go outside the lock
    return held.get();
}

std::ostream& notify(const NotifySeverity severity)
{
    reportRejectedLevel();
    NotifyStreams& streams = threadStreams();
    if (severity < ALWAYS || severity > DEBUG_FP || !isNotifyEnabled(severity)) return streams.nullStream;
    return streams.streams[severity];
}

}
