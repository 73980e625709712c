/*
 * Wraps libbz2 for compressing a whole text into chunks and for decompressing a stream that
 * arrives in pieces. Both directions run the library over a reused buffer and hand each filled
 * part to a callback, so the bytes passed on are valid only during that call. Library errors
 * become exceptions, and the stream owners release the library's state when one passes through. A
 * decompressor is fed piece by piece and then asked to confirm that the end was reached.
 */
#include "LogParser/Bzip2.hpp"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick {

namespace {

// The largest block size libbz2 accepts, 900,000 bytes. A work factor of 0 selects the library's
// default.
constexpr int blockSize = 9;
constexpr int defaultWorkFactor = 0;

[[noreturn]] void fail(std::string_view what, int code) {
    throw std::runtime_error("bzip2 " + std::string(what) + " failed (error " + std::to_string(code) + ")");
}

// libbz2 takes at most UINT_MAX input bytes per call.
unsigned int pieceSize(std::size_t remaining) {
    return static_cast<unsigned int>(std::min<std::size_t>(remaining, UINT_MAX));
}

// libbz2 keeps a pointer from its state back to the bz_stream and refuses a stream at another
// address, so this must not be copied.
struct CompressStream {
    bz_stream s{};
    CompressStream() {
        if (const int rc = BZ2_bzCompressInit(&s, blockSize, 0, defaultWorkFactor); rc != BZ_OK) {
            fail("compression setup", rc);
        }
    }
    ~CompressStream() { BZ2_bzCompressEnd(&s); }
    CompressStream(const CompressStream&) = delete;
    CompressStream& operator=(const CompressStream&) = delete;
};

}  // namespace

// chunkSize must be from 1 to UINT_MAX: it becomes avail_out, and the inner loop needs room there
// to make progress. Empty input still yields a complete, short stream.
void bzip2Compress(std::string_view bytes, std::size_t chunkSize, const std::function<void()>& beforeChunk,
                   const BytesSink& chunk) {
    CompressStream stream;
    bz_stream& s = stream.s;
    // libbz2 does not write through next_in.
    s.next_in = const_cast<char*>(bytes.data());
    s.avail_in = pieceSize(bytes.size());
    // For 5,000,000,000 bytes and a 32-bit unsigned int, the first piece is 4,294,967,295 and
    // 705,032,705 remain for the next.
    std::size_t notYetGiven = bytes.size() - s.avail_in;
    std::vector<char> buffer(chunkSize);
    bool ended = false;
    while (!ended) {
        beforeChunk();
        s.next_out = buffer.data();
        s.avail_out = static_cast<unsigned int>(buffer.size());
        while (s.avail_out > 0 && !ended) {
            if (s.avail_in == 0 && notYetGiven > 0) {
                s.avail_in = pieceSize(notYetGiven);
                notYetGiven -= s.avail_in;
            }
            // Once finishing has begun the input may no longer change, so it
            // begins only when the last piece has been handed over.
            const int rc = BZ2_bzCompress(&s, notYetGiven == 0 ? BZ_FINISH : BZ_RUN);
            if (rc == BZ_STREAM_END) {
                ended = true;
            } else if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) {
                fail("compression", rc);
            }
        }
        // Every chunk but the last is full, since the inner loop stops early only at the end of
        // the stream.
        const std::size_t produced = buffer.size() - s.avail_out;
        if (produced > 0) {
            chunk(std::string_view(buffer.data(), produced));
        }
    }
}

struct Bzip2Decompressor::Stream {
    bz_stream s{};
    bool ended = false;
};

// The stream lives on the heap, so its address stays fixed. If setup throws, the destructor does
// not run, but the unique_ptr still frees the memory.
Bzip2Decompressor::Bzip2Decompressor() : stream_(std::make_unique<Stream>()) {
    if (const int rc = BZ2_bzDecompressInit(&stream_->s, 0, 0); rc != BZ_OK) {
        fail("decompression setup", rc);
    }
}

Bzip2Decompressor::~Bzip2Decompressor() { BZ2_bzDecompressEnd(&stream_->s); }

void Bzip2Decompressor::feed(std::string_view compressed, const BytesSink& output) {
    bz_stream& s = stream_->s;
    std::array<char, 1 << 16> buffer{};
    while (!compressed.empty()) {
        // Checked once per turn, so bytes left in the same piece are caught too: if the stream
        // ends after 60 of 100 bytes, the other 40 throw, after the output was delivered. An empty
        // piece is accepted even then.
        if (stream_->ended) {
            throw std::runtime_error("bzip2 decompression failed: data after the end of the stream");
        }
        s.next_in = const_cast<char*>(compressed.data());
        s.avail_in = pieceSize(compressed.size());
        const unsigned int given = s.avail_in;
        // Output may remain inside the library after the input is used up, until
        // a call leaves room in the buffer.
        do {
            s.next_out = buffer.data();
            s.avail_out = static_cast<unsigned int>(buffer.size());
            const int rc = BZ2_bzDecompress(&s);
            if (rc == BZ_STREAM_END) {
                stream_->ended = true;
            } else if (rc != BZ_OK) {
                fail("decompression", rc);
            }
            const std::size_t produced = buffer.size() - s.avail_out;
            if (produced > 0) {
                output(std::string_view(buffer.data(), produced));
            }
        } while (!stream_->ended && (s.avail_in > 0 || s.avail_out == 0));
        // Removes only what the library consumed.
        compressed.remove_prefix(given - s.avail_in);
    }
}

// Call after the last piece. If nothing was ever fed, this throws as well.
void Bzip2Decompressor::finish() const {
    if (!stream_->ended) {
        throw std::runtime_error("bzip2 decompression failed: the stream ends early");
    }
}

}  // namespace tarnwick
