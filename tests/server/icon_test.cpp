// tests/server/icon_test.cpp: the built-in icons: the PNG decodes and shows the artwork, the SVG
// is a labelled 64 by 64 image.
#include "server/icon.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::server {
namespace {

constexpr int SIZE_PX = 180;
// With SIZE_PX at 180 a row takes 1 + 720 = 721 bytes and the whole unpacked image 180 * 721 =
// 129,780. The pixel lookup below has to step over the filter byte on every row.
constexpr std::size_t ROW_BYTES = 1 + SIZE_PX * 4;  // filter byte, then RGBA

struct Chunk {
    std::string type;
    std::string data;
};

// Puts four bytes together with the highest first, the order PNG uses for lengths, sizes and CRCs.
// Each char goes through unsigned char, since a negative one would sign-extend and set the higher
// bits. The caller makes sure that at + 4 bytes exist.
std::uint32_t _u32(const std::string& s, std::size_t at) {
    const auto byte = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i]));
    };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// Splits a PNG after its signature into chunks, failing the test on a bad length or CRC.
std::vector<Chunk> _chunks(const std::string& png) {
    std::vector<Chunk> chunks;
    std::size_t at = 8;
    // A chunk costs 12 bytes besides its data: 4 for the length, 4 for the type and 4 for the CRC.
    while (at + 12 <= png.size()) {
        const std::uint32_t length = _u32(png, at);
        // A length that points past the end stops the walk before crc32 reads there; `at` then
        // falls short of the size and the check after the loop fails.
        if (at + 12 + length > png.size()) break;
        const auto* typed = reinterpret_cast<const Bytef*>(png.data() + at + 4);
        // The CRC covers type and data but not the length field, so it starts at at + 4 and runs
        // for 4 + length bytes.
        EXPECT_EQ(crc32(0L, typed, 4 + length), _u32(png, at + 8 + length)) << "chunk at " << at;
        chunks.push_back({png.substr(at + 4, 4), png.substr(at + 8, length)});
        at += 12 + length;
    }
    EXPECT_EQ(at, png.size()) << "bytes left after the last whole chunk";
    return chunks;
}

TEST(IconPng, IsA180PxRgbaPngThatShowsTheArtwork) {
    const std::string& png = icon_png();
    // Comparing addresses, not contents, shows that both calls return the same string object.
    EXPECT_EQ(&png, &icon_png()) << "rendered once and kept";
    ASSERT_GE(png.size(), 8u);
    ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    const std::vector<Chunk> chunks = _chunks(png);
    // Fatal on a mismatch, because the lines below index the three chunks.
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(chunks[1].type, "IDAT");
    EXPECT_EQ(chunks[2].type, "IEND");
    const std::string& ihdr = chunks[0].data;
    ASSERT_EQ(ihdr.size(), 13u);
    EXPECT_EQ(_u32(ihdr, 0), 180u);
    EXPECT_EQ(_u32(ihdr, 4), 180u);
    // The explicit length 5 matters: the literal holds NUL bytes, and without it the string would
    // end after \x06.
    EXPECT_EQ(ihdr.substr(8), std::string("\x08\x06\x00\x00\x00", 5));  // 8-bit RGBA, plain

    std::string rows(SIZE_PX * ROW_BYTES, '\0');
    // Goes in as the room available and comes back as the bytes written. An image too big makes
    // uncompress fail; one too small shows in the size check after it.
    uLongf rows_size = rows.size();
    const std::string& idat = chunks[1].data;
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(rows.data()), &rows_size,
                         reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
              Z_OK);
    ASSERT_EQ(rows_size, rows.size());
    // Filter 0 means the row holds plain samples, so `pixel` can read them without undoing any
    // prediction.
    for (int y = 0; y < SIZE_PX; ++y) ASSERT_EQ(rows[y * ROW_BYTES], '\0') << "filter, row " << y;

    const auto pixel = [&](int x, int y) {
        std::array<int, 4> rgba{};
        for (int i = 0; i < 4; ++i)
            rgba[i] = static_cast<unsigned char>(rows[y * ROW_BYTES + 1 + x * 4 + i]);
        return rgba;
    };
    using Rgba = std::array<int, 4>;
    EXPECT_EQ(pixel(0, 0)[3], 0) << "outside the rounded corner";
    EXPECT_EQ(pixel(SIZE_PX - 1, SIZE_PX - 1)[3], 0) << "outside the rounded corner";
    EXPECT_EQ(pixel(SIZE_PX / 2, 3), (Rgba{0x0d, 0x12, 0x17, 255})) << "dark fill by the top edge";
    EXPECT_EQ(pixel(3, SIZE_PX / 2), (Rgba{0x0d, 0x12, 0x17, 255})) << "dark fill by the left edge";
    EXPECT_EQ(pixel(SIZE_PX / 2, 72), (Rgba{0xee, 0xf2, 0xf7, 255})) << "the head";

    int amber = 0;
    for (int y = 0; y < SIZE_PX; ++y) {
        for (int x = 0; x < SIZE_PX; ++x) {
            const Rgba p = pixel(x, y);
            // The match is exact, alpha included, so blended edge pixels do not count.
            if (p == Rgba{0xf5, 0xb3, 0x01, 255}) ++amber;
        }
    }
    EXPECT_GT(amber, 100) << "the front card's amber outline";
}

TEST(FaviconSvg, IsALabelled64PxImageInTheIconColours) {
    const std::string svg(FAVICON_SVG);
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test.
    EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
    EXPECT_EQ(svg.substr(svg.size() - 6), "</svg>");
    for (const char* part :
         {R"(xmlns="http://www.w3.org/2000/svg")", R"(viewBox="0 0 64 64")", R"(width="64")",
          R"(height="64")", R"(role="img")", R"(aria-label="Quorvel")", "<title>Quorvel</title>",
          "#0d1217", "#f5b301", "#eef2f7"}) {
        EXPECT_NE(svg.find(part), std::string::npos) << part;
    }
}

}  // namespace
}  // namespace qv::server
