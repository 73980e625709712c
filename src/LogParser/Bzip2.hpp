// bzip2 streams through libbz2: compression of a whole text into bounded
// chunks, and decompression fed piece by piece. Library failures throw
// std::runtime_error ("bzip2 ...").
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace tarnwick {

using BytesSink = std::function<void(std::string_view)>;

// Compresses the bytes with block size 9 and the default work factor. Each
// chunk of the stream (at most chunkSize bytes, only the last one shorter) goes
// to the sink; beforeChunk runs before each chunk is made, the first included.
void bzip2Compress(std::string_view bytes, std::size_t chunkSize, const std::function<void()>& beforeChunk,
                   const BytesSink& chunk);

// One bzip2 stream, decompressed as its bytes arrive.
class Bzip2Decompressor {
public:
    Bzip2Decompressor();
    ~Bzip2Decompressor();
    Bzip2Decompressor(const Bzip2Decompressor&) = delete;
    Bzip2Decompressor& operator=(const Bzip2Decompressor&) = delete;

    // Decompresses the next piece of the stream, handing the output to the sink
    // in pieces. Bytes after the end of the stream, or a damaged stream, throw.
    void feed(std::string_view compressed, const BytesSink& output);
    // Throws unless the whole stream has been fed.
    void finish() const;

private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
};

}  // namespace tarnwick
