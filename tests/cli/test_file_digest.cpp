// The SHA-256 that fleet reports give of the file they sent: the published test vectors, input
// fed in pieces that cut blocks and padding anywhere, files read in chunks, and files that cannot
// be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/file_digest.h"
#include "support/temp_file.h"

namespace {

const char kMillionA[] = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

TEST(Sha256, StandardVectors) {
    EXPECT_EQ(cli::Sha256Hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(cli::Sha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(cli::Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(cli::Sha256Hex(std::string(1000000, 'a')), kMillionA);
}

// Lengths around the block size (64) and the last place a length fits (55), fed whole and in
// pieces of several sizes.
TEST(Sha256, BlockBoundariesAndPiecesOfAnySize) {
    const std::vector<std::pair<std::size_t, std::string>> cases = {
        {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {119, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {120, "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
        {128, "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e"},
        {1000000, kMillionA}};
    for (const auto& [length, expected] : cases) {
        const std::string text(length, 'a');
        EXPECT_EQ(cli::Sha256Hex(text), expected) << length;
        for (std::size_t piece : {1u, 7u, 63u, 64u, 65u, 997u}) {
            cli::Sha256 sha;
            for (std::size_t at = 0; at < text.size(); at += piece)
                sha.Update(text.data() + at, std::min(piece, text.size() - at));
            EXPECT_EQ(sha.HexDigest(), expected) << length << " in pieces of " << piece;
        }
    }
}

TEST(FileSha256, DigestsTheWholeFile) {
    // More than one chunk of the reader, and not a whole number of them.
    TempFile large(Bytes(std::string(1000000, 'a')));
    TempFile small(Bytes("abc"));
    TempFile empty(std::vector<std::uint8_t>{});
    std::string hex;
    EXPECT_EQ(cli::FileSha256(large.Path(), &hex), "");
    EXPECT_EQ(hex, kMillionA);
    EXPECT_EQ(cli::FileSha256(small.Path(), &hex), "");
    EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(cli::FileSha256(empty.Path(), &hex), "");
    EXPECT_EQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FileSha256, AFileThatCannotBeReadIsAnError) {
    std::string missing;
    {
        TempFile gone(Bytes("x"));
        missing = gone.Path();
    }
    std::string hex = "unchanged";
    EXPECT_EQ(cli::FileSha256(missing, &hex), "it cannot be opened");
    EXPECT_EQ(hex, "unchanged");
    // A folder: it cannot be opened on some systems, and read on none.
    EXPECT_NE(cli::FileSha256(".", &hex), "");
    EXPECT_EQ(hex, "unchanged");
}

}  // namespace
