/*
 * Moves elements between linear rows and a Morton space, in either direction from the same code.
 * `findElementWalk` picks a `Walk` by element size. Its `copy` splits the region into aligned
 * squares of 16 by 16, which go through `copySquare` two rows at a time, and margins, which go
 * element by element. Positions are kept as dilated coordinates, whose bits already sit where the
 * Morton index wants them, so a step is one `nextDilated` and an address is one OR.
 * `walkPVRTCBlocks` stands apart, since there both sides are in Morton order.
 */
#include "texture_access/zvks_element_walk.h"

#include <array>
#include <cstring>
#include <type_traits>

#include "support/zvks_bytes.h"
#include "support/zvks_prefetch.h"

namespace ZVK {
namespace {

// The side that is not const is the destination.
template <size_t Bytes>
void move(uint8_t* twiddled, const uint8_t* linear) {
    // The copy goes through memcpy because neither pointer need be aligned for a type of this
    // size.
    std::memcpy(twiddled, linear, Bytes);
}

template <size_t Bytes>
void move(const uint8_t* twiddled, uint8_t* linear) {
    std::memcpy(linear, twiddled, Bytes);
}

// Two rows of four lanes, a lane being two elements side by side: a0 a1 a2 a3 over b0 b1 b2 b3. In twiddled order
// their left half is the run a0 b0 a1 b1 and their right half the run a2 b2 a3 b3.
template <size_t LaneBytes>
struct LaneRows {
    using Lane = std::conditional_t<LaneBytes == 2, uint16_t, std::conditional_t<LaneBytes == 4, uint32_t, uint64_t>>;
    using Four [[gnu::vector_size(4 * LaneBytes)]] = Lane;

    // Vectors of 32 bytes are never passed by value, which would depend on the processor's extensions.
    static void toRuns(uint8_t* left, uint8_t* right, const uint8_t* upper, const uint8_t* lower) {
        // Both rows are loaded before anything is stored, and each output then takes lanes from
        // both.
        Four a, b;
        std::memcpy(&a, upper, sizeof a);
        std::memcpy(&b, lower, sizeof b);
        storeUnaligned(left, Four{a[0], b[0], a[1], b[1]});
        storeUnaligned(right, Four{a[2], b[2], a[3], b[3]});
    }

    // The inverse of `toRuns`: `l` holds a0 b0 a1 b1 and `r` holds a2 b2 a3 b3, so the even lanes
    // of both give the upper row and the odd lanes the lower one.
    static void toRows(uint8_t* upper, uint8_t* lower, const uint8_t* left, const uint8_t* right) {
        Four l, r;
        std::memcpy(&l, left, sizeof l);
        std::memcpy(&r, right, sizeof r);
        storeUnaligned(upper, Four{l[0], l[2], r[0], r[2]});
        storeUnaligned(lower, Four{l[1], l[3], r[1], r[3]});
    }
};

template <CopyDirection Direction, size_t ElementBytes>
class Walk {
    using Texels = TexturePointer<Direction>;
    using Linear = LinearPointer<Direction>;
    using Rows = LinearRows<Direction>;

public:
    static void copy(Texels twiddled, MortonSpace space, const Region2D& region, Rows rows) {
        const Region2D inner = wholeSquaresOf(region, space);
        // Regions that hold no whole aligned square, and spaces too small for one, are copied
        // entirely by single elements.
        if (inner.empty()) return copySquares<1>(twiddled, space, region, rows);

        // The client's rows start at the region's corner, not at the space's, so each part is
        // shifted by its distance from that corner.
        const auto rowsOf = [&](const Region2D& part) {
            return rows.from(part.x - region.x, part.y - region.y, ElementBytes);
        };
        copySquares<kSide>(twiddled, space, inner, rowsOf(inner));

        const uint32_t right = inner.x + inner.width, bottom = inner.y + inner.height;
        // Above, left, right and below. The outer two take the full width and the side ones the
        // inner height, so no element is copied twice. For columns 5 to 44 the inner part is 16 to
        // 31, with 11 columns left of it and 13 to its right.
        const Region2D margins[] = {{region.x, region.y, region.width, inner.y - region.y},
                                    {region.x, inner.y, inner.x - region.x, inner.height},
                                    {right, inner.y, region.x + region.width - right, inner.height},
                                    {region.x, bottom, region.width, region.y + region.height - bottom}};
        for (const Region2D& margin : margins) {
            if (!margin.empty()) copySquares<1>(twiddled, space, margin, rowsOf(margin));
        }
    }

private:
    // An aligned square is one run of the twiddled side, with the same offsets inside wherever it lies. At this size
    // both sides move whole cache lines.
    static constexpr uint32_t kSide = 16;
    static constexpr MortonSpace kSquare = MortonSpace::columnFirst(floorLog2(kSide), floorLog2(kSide));
    // Byte offsets of the columns in a square's first row. Columns 4, 8 and 12 lie at elements 16,
    // 64 and 80.
    static constexpr auto kColumnOffsets = [] {
        std::array<size_t, kSide> offsets{};
        for (uint32_t x = 0; x < kSide; ++x) offsets[x] = kSquare.index(x, 0) * ElementBytes;
        return offsets;
    }();

    // The lowest eight index bits of the space must interleave just as in a 16 by 16 square, or
    // the fixed offsets inside a square would be wrong. A space 8 high lacks the fourth row bit
    // and fails.
    static Region2D wholeSquaresOf(const Region2D& region, MortonSpace space) {
        const bool holdsSquares =
            (space.xMask & kSquare.xMask) == kSquare.xMask && (space.yMask & kSquare.yMask) == kSquare.yMask;
        const uint32_t left = alignUp(region.x, kSide), right = alignDown(region.x + region.width, kSide);
        const uint32_t top = alignUp(region.y, kSide), bottom = alignDown(region.y + region.height, kSide);
        // Comparing before subtracting matters as the values are unsigned: columns 5 to 14 give
        // left 16 and right 0.
        if (!holdsSquares || left >= right || top >= bottom) return {};
        return {left, top, right - left, bottom - top};
    }

    // With a side of 1 the squares are single elements.
    template <uint32_t Side>
    static void copySquares(Texels twiddled, MortonSpace space, Region2D region, Rows rows) {
        // Clearing the index bits that lie inside a square makes each step advance by `Side`
        // columns or rows. This needs a region whose origin is a multiple of `Side`. With a side
        // of 1 nothing is cleared.
        const uint64_t xMask = space.xMask & ~uint64_t{Side * Side - 1};
        const uint64_t yMask = space.yMask & ~uint64_t{Side * Side - 1};
        const uint64_t firstX = dilate(region.x, space.xMask);
        uint64_t y = dilate(region.y, space.yMask);
        for (uint32_t row = 0; row < region.height; row += Side, y = nextDilated(y, yMask)) {
            Linear linear = rows.first + row * rows.bytesPerRow;
            const Linear rowEnd = linear + region.width * ElementBytes;
            // The loop ends on equality, so the width must be a multiple of `Side`;
            // `wholeSquaresOf` sees to that for the squares.
            for (uint64_t x = firstX; linear != rowEnd; linear += Side * ElementBytes, x = nextDilated(x, xMask)) {
                if constexpr (Side == 1) {
                    move<ElementBytes>(twiddled + (x | y) * ElementBytes, linear);
                } else {
                    // This address serves for prefetching alone. After the last square of a row it
                    // may belong to a square that is not copied.
                    const Texels nextSquare = twiddled + (nextDilated(x, xMask) | y) * ElementBytes;
                    copySquare(twiddled + (x | y) * ElementBytes, linear, rows.bytesPerRow, nextSquare);
                }
            }
        }
    }

    static void copySquare(Texels twiddled, Linear linear, size_t bytesPerRow, Texels nextSquare) {
        constexpr size_t rowPairBytes = 2 * kSide * ElementBytes;
        // Without the lowest row bit, a step goes down two rows: the offsets run 0, 8, 32, 40 and
        // so on, in elements.
        constexpr uint64_t rowPairMask = kSquare.yMask & ~uint64_t{3};
        uint64_t y = 0;
        for (uint32_t row = 0; row < kSide; row += 2, y = nextDilated(y, rowPairMask)) {
            const Linear upper = linear + row * bytesPerRow;
            // Each pass asks for 32 elements in memory order, not those of the matching rows.
            // After eight passes all 256 of the next square have been covered.
            prefetch(nextSquare + row / 2 * rowPairBytes, rowPairBytes);
#pragma GCC unroll 2
            for (uint32_t x = 0; x < kSide; x += 8) {
                copyEightByTwo(twiddled + y * ElementBytes + kColumnOffsets[x],
                               twiddled + y * ElementBytes + kColumnOffsets[x + 4], upper + x * ElementBytes,
                               upper + bytesPerRow + x * ElementBytes);
            }
        }
    }

    // Eight columns of two rows. Each four of them are one twiddled run, pairs from the two rows in turn.
    static void copyEightByTwo(Texels left, Texels right, Linear upper, Linear lower) {
        // Two elements side by side in a row are also neighbours in the twiddled order, so the
        // pair is the smallest unit moved. Up to 4 bytes per element, four pairs fit a vector of
        // at most 32 bytes.
        constexpr size_t pair = 2 * ElementBytes;
        if constexpr (ElementBytes <= 4) {
            if constexpr (Direction == CopyDirection::Store) {
                LaneRows<pair>::toRuns(left, right, upper, lower);
            } else {
                LaneRows<pair>::toRows(upper, lower, left, right);
            }
        } else {
            copyFourByTwo(left, upper, lower);
            copyFourByTwo(right, upper + 4 * ElementBytes, lower + 4 * ElementBytes);
        }
    }

    // Columns 0 and 1 of the upper row, the same of the lower, then columns 2 and 3 of each, which
    // are elements 0 to 7 of the run.
    static void copyFourByTwo(Texels run, Linear upper, Linear lower) {
        constexpr size_t pair = 2 * ElementBytes;
        move<pair>(run, upper);
        move<pair>(run + pair, lower);
        move<pair>(run + 2 * pair, upper + pair);
        move<pair>(run + 3 * pair, lower + pair);
    }
};

}  // namespace

// Sizes such as 0, 3 or 256 give null, so a caller that has not limited the size itself must test
// the result.
template <CopyDirection Direction>
ElementWalk<Direction> findElementWalk(uint32_t elementBytes) {
    switch (elementBytes) {
        case 1: return Walk<Direction, 1>::copy;
        case 2: return Walk<Direction, 2>::copy;
        case 4: return Walk<Direction, 4>::copy;
        case 8: return Walk<Direction, 8>::copy;
        case 16: return Walk<Direction, 16>::copy;
        case 32: return Walk<Direction, 32>::copy;
        case 64: return Walk<Direction, 64>::copy;
        case 128: return Walk<Direction, 128>::copy;
        default: return nullptr;
    }
}

template <CopyDirection Direction>
void walkPVRTCBlocks(TexturePointer<Direction> twiddled, MortonSpace space, const TilePart& part,
                     LinearPointer<Direction> clientBlocks, TileShape clientShape) {
    // With the row bit first, the block in column 0 and row 1 has client index 1 and the one in
    // column 1 and row 0 has index 2. The texture side counts these two the other way round when
    // its space is column first.
    const MortonSpace client = MortonSpace::rowFirst(clientShape.widthLog2, clientShape.heightLog2);
    // The two sides count from different origins: the texture from its tile, the client from the
    // region. A part that begins at column 0 of the second tile carries on in the client's order
    // where the first one stopped.
    const uint64_t firstX = dilate(part.inTile.x, space.xMask), firstClientX = dilate(part.regionX, client.xMask);
    uint64_t y = dilate(part.inTile.y, space.yMask), clientY = dilate(part.regionY, client.yMask);
    for (uint32_t rowsLeft = part.inTile.height; rowsLeft != 0; --rowsLeft) {
        uint64_t x = firstX, clientX = firstClientX;
        for (uint32_t blocksLeft = part.inTile.width; blocksLeft != 0; --blocksLeft) {
            move<kPVRTCBlockBytes>(twiddled + (x | y) * kPVRTCBlockBytes,
                                   clientBlocks + (clientX | clientY) * kPVRTCBlockBytes);
            x = nextDilated(x, space.xMask);
            clientX = nextDilated(clientX, client.xMask);
        }
        y = nextDilated(y, space.yMask);
        clientY = nextDilated(clientY, client.yMask);
    }
}

// `Walk` is local to this source, so other sources can reach it just through these instantiations.
template ElementWalk<CopyDirection::Load> findElementWalk<CopyDirection::Load>(uint32_t);
template ElementWalk<CopyDirection::Store> findElementWalk<CopyDirection::Store>(uint32_t);
template void walkPVRTCBlocks<CopyDirection::Load>(const uint8_t*, MortonSpace, const TilePart&, uint8_t*, TileShape);
template void walkPVRTCBlocks<CopyDirection::Store>(uint8_t*, MortonSpace, const TilePart&, const uint8_t*, TileShape);

}  // namespace ZVK
