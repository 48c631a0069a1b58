// base/dbglog.cpp: the debug log: place records, the line format and the rotating file.
#include "base/dbglog.hpp"

#include <cxxabi.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <tuple>

namespace qv {
namespace {

namespace fs = std::filesystem;

// A rotating file sink whose older copy is the name with ".1" appended ("debug.log.1"); the
// file is opened on the first write. Writes are serialised by the sink's own mutex.
class RotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingSink(fs::path path, std::size_t max_bytes)
        : path_(std::move(path)), max_bytes_(max_bytes) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        if (!opened_) {
            file_.open(path_.string());  // appends
            _owner_only();
            opened_ = true;
            size_ = file_.size();
        }
        if (size_ > 0 && size_ + line.size() > max_bytes_) {
            file_.close();
            fs::path older = path_;
            older += ".1";
            std::error_code ignored;
            fs::rename(path_, older, ignored);
            file_.open(path_.string(), /*truncate=*/true);
            _owner_only();
            size_ = 0;
        }
        file_.write(line);
        size_ += line.size();
    }
    void flush_() override { file_.flush(); }

private:
    // The log names files and places of the data folder: for this account's eyes only.
    void _owner_only() { ::chmod(path_.c_str(), 0600); }

    const fs::path path_;
    const std::size_t max_bytes_;
    spdlog::details::file_helper file_;
    bool opened_ = false;
    std::size_t size_ = 0;
};

struct Place {
    int count = 0;
    std::chrono::steady_clock::time_point last_line{};
    bool written = false;
};

// Caller file, line, failure type, and the subject of dbg_about (empty for dbg).
using PlaceKey = std::tuple<std::string, unsigned, std::string, std::string>;

std::mutex lock_;
// Guarded by lock_.
std::shared_ptr<spdlog::logger> logger_;
// Guarded by lock_.
std::map<PlaceKey, Place> places_;

// True for failures that are normal on a show network and never worth a line.
bool _expected_code(int value) {
    switch (value) {
        case ENOENT:
        case ETIMEDOUT:
        case ECONNREFUSED:
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE:
            return true;
        default:
            return false;
    }
}

bool _expected(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {  // filesystem_error too
        return (e.code().category() == std::generic_category() ||
                e.code().category() == std::system_category()) &&
               _expected_code(e.code().value());
    } catch (const boost::system::system_error& e) {
        return e.code().category() == boost::system::system_category() &&
               _expected_code(e.code().value());
    } catch (...) {
        return false;
    }
}

std::string _message(const std::exception_ptr& failure) {
    std::string text;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    if (text.size() > dbglog::MESSAGE_MAX_CHARS) text.resize(dbglog::MESSAGE_MAX_CHARS);
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

std::string _base_name(const char* path) {
    std::string_view text(path);
    const std::size_t slash = text.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

}  // namespace

std::string failure_type_name() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown";
    int status = 0;
    char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && readable != nullptr) ? readable : type->name();
    std::free(readable);
    return name;
}

namespace dbglog {

void start(const fs::path& data_dir) noexcept {
    try {
        auto sink = std::make_shared<RotatingSink>(data_dir / "debug.log", MAX_BYTES);
        sink->set_pattern("%Y-%m-%d %H:%M:%S %v");
        auto logger = std::make_shared<spdlog::logger>("quorvel.debug", std::move(sink));
        logger->set_level(spdlog::level::info);
        logger->flush_on(spdlog::level::info);
        logger->set_error_handler([](const std::string&) {});  // a full disk only loses lines
        const std::scoped_lock hold(lock_);
        logger_ = std::move(logger);
    } catch (...) {  // the debug log never fails its caller
    }
}

void stop_for_test() noexcept {
    const std::scoped_lock hold(lock_);
    logger_.reset();
    places_.clear();
}

}  // namespace dbglog

namespace {

void _record(std::string_view subject, std::string_view note,
             const std::source_location& where) noexcept {
    try {
        const std::exception_ptr failure = std::current_exception();
        if (!failure || _expected(failure)) return;
        const std::string file = _base_name(where.file_name());
        const std::string type = failure_type_name();
        const auto now = std::chrono::steady_clock::now();
        std::shared_ptr<spdlog::logger> logger;
        int count = 0;
        {
            const std::scoped_lock hold(lock_);
            if (!logger_) return;
            Place& place = places_[PlaceKey{file, where.line(), type, std::string(subject)}];
            place.count += 1;
            if (place.written &&
                now - place.last_line < std::chrono::duration<double>(dbglog::QUIET_S)) {
                return;
            }
            place.written = true;
            place.last_line = now;
            count = place.count;
            logger = logger_;
        }
        // C++ failures carry no trace of their own, so the chain is the catching frame.
        std::string line = file + ":" + std::to_string(where.line()) + " " + type + " x" +
                           std::to_string(count) + " " + file + ":" + std::to_string(where.line());
        if (!note.empty()) {
            line += ' ';
            line += note;
        }
        line += " | ";
        line += _message(failure);
        logger->info("{}", line);
    } catch (...) {  // the debug log never fails its caller
    }
}

}  // namespace

void dbg(std::string_view note, std::source_location where) noexcept { _record({}, note, where); }

void dbg_about(std::string_view subject, std::string_view note,
               std::source_location where) noexcept {
    _record(subject, note, where);
}

}  // namespace qv
