// The stores of a pass that its end-of-tile program cannot do, run as a tile dispatch at the pass's end.
#pragma once

#include <cstdint>

namespace ZVK {

class RenderTileDispatchEncoderGen2;
struct ZVKRenderCommandRec;

// Part of a render encoder, like the tile-dispatch encoder it borrows.
class RenderTileDispatchSWEndOfTile {
public:
    explicit RenderTileDispatchSWEndOfTile(RenderTileDispatchEncoderGen2& encoder) : _encoder(encoder) {}

    // Does nothing unless the framebuffer has a software store program with something to store. When the command must
    // be split it sets `split` and writes no draw; the caller restarts the pass and calls again. The counter may be
    // null.
    void dispatch(ZVKRenderCommandRec&, bool& split, uint32_t* drawCounter);

private:
    RenderTileDispatchEncoderGen2& _encoder;
};

}  // namespace ZVK
