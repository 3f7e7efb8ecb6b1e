// SHA-256 of a file's content: what tells two files of the same size apart in fleet reports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace cli {

// SHA-256 (FIPS 180-4), fed in pieces of any size.
class Sha256 {
public:
    Sha256();
    void Update(const void* data, std::size_t size);
    // The digest as 64 lowercase hex digits. Call once; the object is spent afterwards.
    std::string HexDigest();

private:
    void Compress(const std::uint8_t* block);

    std::array<std::uint32_t, 8> m_state;
    std::array<std::uint8_t, 64> m_block{};
    std::size_t m_used = 0;      // bytes waiting in m_block
    std::uint64_t m_length = 0;  // bytes fed in all
};

// The SHA-256 of `data` as 64 lowercase hex digits.
std::string Sha256Hex(const std::string& data);

// Digests the file at `path`, read in chunks. Returns an empty text with *hex set, or why the
// file could not be read ("it cannot be opened", "reading it failed").
std::string FileSha256(const std::string& path, std::string* hex);

}  // namespace cli
