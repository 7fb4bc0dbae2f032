// Render pieces that need no context.
#include <gtest/gtest.h>

#include "render/Graphics.h"

namespace {

// Covers what the render layer must get right with no current context: the pixel store defaults,
// the whole life of a Graphics object, and enum values equal to the GL constants.
TEST(PixelStoreParameters, DefaultsAreOpenGlDefaults)
{
    const PixelStoreParameters p;
    EXPECT_FALSE(p.swapBytes);
    EXPECT_FALSE(p.lsbFirst);
    EXPECT_EQ(p.rowLength, 0);
    EXPECT_EQ(p.imageHeight, 0);
    EXPECT_EQ(p.skipRows, 0);
    EXPECT_EQ(p.skipPixels, 0);
    EXPECT_EQ(p.skipImages, 0);
    EXPECT_EQ(p.alignment, 4);
}

TEST(GraphicsUnit, NoContextNeededToMakeOrDestroy)
{
    Graphics* g = new Graphics();
    // Both helper pointers stay null when there is no context, and makeCurrent reports false, so
    // the delete below has to cope with an object that was never set up.
    EXPECT_EQ(g->debug(), nullptr);
    EXPECT_EQ(g->depthTest(), nullptr);
    EXPECT_FALSE(g->makeCurrent());
    delete g;
}

TEST(GraphicsUnit, EnumsCarryOpenGlConstants)
{
    EXPECT_EQ(Graphics::Points, 0u);
    EXPECT_EQ(Graphics::Lines, 1u);
    EXPECT_EQ(Graphics::LineLoop, 2u);
    EXPECT_EQ(Graphics::Triangles, 4u);
    EXPECT_EQ(Graphics::TriangleStrip, 5u);
    EXPECT_EQ(Graphics::TriangleFan, 6u);
    EXPECT_EQ(Graphics::Patches, 14u);
    EXPECT_EQ(Graphics::UnsignedShort, 0x1403u);
    EXPECT_EQ(Graphics::UnsignedInt, 0x1405u);
    EXPECT_EQ(Graphics::Float, 0x1406u);
    EXPECT_EQ(Graphics::Double, 0x140Au);
}

} // namespace
