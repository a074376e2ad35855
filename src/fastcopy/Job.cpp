// The copy job's journal and the size text shown in its messages.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "fastcopy/FastCopy.h"
#include "base/Fd.h"
#include "platform/Files.h"

namespace vantry {

namespace {

// The four keys, in the order they are written.
constexpr const char* kSources = "sources";
constexpr const char* kFolder = "folder";
constexpr const char* kTops = "tops";
constexpr const char* kDone = "done";

std::optional<std::vector<std::string>> strings(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(it->size());
    for (const auto& value : *it) {
        if (!value.is_string()) return std::nullopt;
        out.push_back(value.get<std::string>());
    }
    return out;
}

}  // namespace

std::string FastCopy::jobPath() {
    static const std::string path = stateDir() + "/unfinished-copy.json";
    return path;
}

// Throws nlohmann's type_error for a string that is not UTF-8 (a file name on this computer
// may be any bytes); save() then writes nothing, as for any other failure.
std::string FastCopy::encodeJob(const Job& job) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out[kSources] = job.sources;
    out[kFolder] = job.folder;
    out[kTops] = job.tops;
    out[kDone] = job.done;
    return out.dump();
}

std::optional<FastCopy::Job> FastCopy::decodeJob(std::string_view json) {
    auto parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return std::nullopt;
    auto sources = strings(parsed, kSources);
    auto folder = strings(parsed, kFolder);
    auto tops = strings(parsed, kTops);
    auto done = strings(parsed, kDone);
    if (!sources || !folder || !tops || !done) return std::nullopt;
    return Job{std::move(*sources), std::move(*folder), std::move(*tops), std::move(*done)};
}

// The new content goes to a 0600 file beside the journal and is renamed over it, so a reader
// (or a crash) sees the old journal or the new one, never half of one.
void FastCopy::save(const Job& job, const std::string& path) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    std::string bytes;
    try {
        bytes = encodeJob(job);
    } catch (const std::exception&) {
        return;
    }
    replaceFile(path, bytes);
}

void FastCopy::clearJob(const std::string& path) {
    ::unlink(path.c_str());
}

std::optional<FastCopy::Job> FastCopy::readJob(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto text = readAll(fd.get());
    if (!text) return std::nullopt;
    return decodeJob(*text);
}

// Decimal units as the Mac's file-size text shows them: below 1000, whole bytes ("1 byte",
// "999 bytes"); kB in whole numbers; MB and above to three significant digits with trailing
// zeros dropped ("1.5 MB", "15.2 MB", "152 MB", "1.07 GB"). Rounding half away from zero; a
// value that rounds up to 1000 moves to the next unit ("1 MB", not "1000 kB"). Negative
// counts show as "0 bytes".
std::string FastCopy::sizeText(int64_t bytes) {
    if (bytes < 0) bytes = 0;
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000;
    for (size_t unit = 0;; ++unit) {
        int decimals = unit == 0 || value >= 100 ? 0 : value >= 10 ? 1 : 2;
        int64_t scale = decimals == 0 ? 1 : decimals == 1 ? 10 : 100;
        int64_t scaled = std::llround(value * static_cast<double>(scale));
        if (scaled >= 1000 * scale && unit + 1 < std::size(kUnits)) {
            value /= 1000;
            continue;
        }
        // Digits by hand: printf's "%f" follows the locale, which a desktop program sets.
        std::string out = std::to_string(scaled / scale);
        int64_t fraction = scaled % scale;
        if (fraction != 0) {
            std::string digits = std::to_string(fraction);
            digits.insert(0, static_cast<size_t>(decimals) - digits.size(), '0');
            while (digits.back() == '0') digits.pop_back();
            out += "." + digits;
        }
        return out + " " + kUnits[unit];
    }
}

}  // namespace vantry
