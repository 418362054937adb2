#include "transfer/gunzip.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <zlib.h>

#include "platform/files.h"

namespace Vexa {

int gunzipFile(const std::string& gzipPath, const std::string& outputPath, int64_t maxOutput) {
    gzFile in = gzopen(gzipPath.c_str(), "rb");
    if (!in) return kGunzipOpenInput;
    // Never through a link planted at the output's name.
    std::FILE* out = platform::createForWriting(outputPath);
    if (!out) {
        gzclose(in);
        return kGunzipCreateOutput;
    }

    constexpr unsigned kBufferSize = 16384;
    std::vector<char> buffer(kBufferSize);
    int result = kGunzipOk;
    int64_t written = 0;
    for (;;) {
        int n = gzread(in, buffer.data(), kBufferSize);
        if (n < 0) {
            result = kGunzipReadFailed;
            break;
        }
        if (n == 0) break;
        if (maxOutput >= 0 && written + n > maxOutput) {
            result = kGunzipTooLarge;
            break;
        }
        written += n;
        if (std::fwrite(buffer.data(), 1, size_t(n), out) < size_t(n)) {
            result = kGunzipShortWrite;
            break;
        }
    }
    // zlib reports a stream cut off before its trailer only when closing.
    const bool inputClosed = gzclose(in) == Z_OK;
    const bool outputClosed = std::fclose(out) == 0;
    if (result == kGunzipTooLarge) return result;
    if (!inputClosed) result = kGunzipCloseInput;
    if (!outputClosed) result = kGunzipCloseOutput;
    return result;
}

struct GunzipStream::State {
    z_stream z{};
    bool ready = false;
    bool ended = false;   // the member's end reached, its check matched
    bool failed = false;  // once false, false for good
    size_t maxOutput = 0;
    // Until two bytes told gzip from anything else: the first of them.
    std::string lead;
    enum class Kind { Unknown, Gzip, Plain } kind = Kind::Unknown;

    bool inflateSome(const char* data, size_t size, std::string& out);
};

GunzipStream::GunzipStream(size_t maxOutput) : state(std::make_unique<State>()) {
    state->maxOutput = maxOutput;
    // 16 + window bits: the gzip wrapper only, its check verified.
    state->ready = inflateInit2(&state->z, 16 + MAX_WBITS) == Z_OK;
    state->failed = !state->ready;
}

GunzipStream::~GunzipStream() {
    if (state->ready) (void)inflateEnd(&state->z);  // frees only
}

bool GunzipStream::State::inflateSome(const char* data, size_t size, std::string& out) {
    // Bytes after the member are no part of what was packed.
    if (ended) return !(failed = true);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = uInt(size);
    unsigned char buffer[16384];
    // Until the input is used up and no output is left pending in zlib.
    for (;;) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        const int code = inflate(&z, Z_NO_FLUSH);
        const size_t made = sizeof buffer - z.avail_out;
        // Z_BUF_ERROR: no progress possible until more input comes.
        if ((code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) ||
            out.size() + made > maxOutput)
            return !(failed = true);
        out.append(reinterpret_cast<const char*>(buffer), made);
        ended = code == Z_STREAM_END;
        if (ended || code == Z_BUF_ERROR || (z.avail_in == 0 && z.avail_out > 0)) break;
    }
    if (ended && z.avail_in > 0) failed = true;
    return !failed;
}

bool GunzipStream::feed(const char* data, size_t size, std::string& out) {
    State& s = *state;
    if (s.failed) return false;
    if (size == 0) return true;
    if (s.kind == State::Kind::Unknown) {
        if (s.lead.empty() && size < 2) {
            s.lead.assign(data, size);
            return true;
        }
        const std::string first = s.lead + std::string(data, std::min(size, size_t(2)));
        s.kind = static_cast<unsigned char>(first[0]) == 0x1f &&
                         static_cast<unsigned char>(first[1]) == 0x8b
                     ? State::Kind::Gzip
                     : State::Kind::Plain;
        if (!s.lead.empty()) {
            const std::string lead = std::move(s.lead);
            s.lead.clear();
            if (!feed(lead.data(), lead.size(), out)) return false;
        }
    }
    if (s.kind == State::Kind::Gzip) return s.inflateSome(data, size, out);
    if (out.size() + size > s.maxOutput) return !(s.failed = true);
    out.append(data, size);
    return true;
}

bool GunzipStream::finish(std::string& out) {
    State& s = *state;
    if (s.failed) return false;
    if (s.kind == State::Kind::Gzip) return s.ended;
    // Anything else is taken as it is, as gunzipFile copies it.
    if (out.size() + s.lead.size() > s.maxOutput) return false;
    out += s.lead;
    s.lead.clear();
    return true;
}

}  // namespace Vexa

namespace Vexa {

bool gzipFile(const std::string& inputPath, const std::string& gzipPath, int level) {
    std::FILE* in = std::fopen(inputPath.c_str(), "rb");
    if (!in) return false;
    const std::string mode = "wb" + std::to_string(level);
    gzFile out = gzopen(gzipPath.c_str(), mode.c_str());
    if (!out) {
        (void)std::fclose(in);  // read only: nothing to lose
        return false;
    }
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    for (;;) {
        const size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
        if (n > 0 && gzwrite(out, buffer.data(), unsigned(n)) != int(n)) ok = false;
        if (n < buffer.size() || !ok) break;
    }
    ok = ok && !std::ferror(in);
    (void)std::fclose(in);
    ok = gzclose(out) == Z_OK && ok;
    if (!ok) (void)std::remove(gzipPath.c_str());  // best effort: it may never have been made
    return ok;
}

}  // namespace Vexa
