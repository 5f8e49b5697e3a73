/*
 * Checks tensors from creation to release: the memory they ask for, the 256-byte state written to
 * the device's pool, copies of slices in and out, and the way back from an identifier to its
 * tensor. Extents and strides count elements with dimension 0 first, while the state holds strides
 * in bytes. The copy tests compare the whole buffer, so a write outside the slice is seen as well
 * as a wrong one inside it. Misuse of a copy is observed through recorded failure reports, and a
 * refused creation through a null result and, in places, its error.
 */
#include <set>

#include <gmock/gmock.h>

#include "base/events.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_state_pools.h"
#include "resources/zvka_tensor.h"
#include "testing/device_fixture.h"

namespace {

using testing::ElementsAre;
using Extents = NVXTensorExtents;

class TensorTest : public Testing::DeviceFixture {
protected:
    Ref<NVXBuffer> bufferOf(std::vector<uint8_t> bytes) {
        return device().newBufferWithBytes(bytes.data(), bytes.size(), {});
    }

    // Returns the whole buffer, including what lies before a tensor's offset and between its rows.
    static std::vector<uint8_t> contents(const NVXBuffer& buffer) {
        const auto* bytes = static_cast<const uint8_t*>(buffer.contents());
        return {bytes, bytes + buffer.length()};
    }

    // Looks the slot up in the pool of the fixture's device, so the tensor has to belong to that
    // device.
    Testing::Record stateOf(const NVXTensor& tensor) {
        auto& pool = ZVK::Device::of(device()).statePools().tensorStates;
        const auto bytes = pool.read<std::array<uint8_t, 256>>(static_cast<uint32_t>(tensor.gpuResourceID()));
        return {{bytes.begin(), bytes.end()}};
    }
};

TEST_F(TensorTest, OwnMemoryIsPaddedByUsageAndType) {
    constexpr auto kLearning = NVXTensorUsage::MachineLearning, kCompute = NVXTensorUsage::Compute;
    const struct {
        Extents dimensions;
        NVXDataType type;
        NVXTensorUsage usage;
        uint64_t length, rowBytes;
    } rows[] = {
        {{3, 5}, NVXDataType::Float, kCompute, 60, 12},    {{3, 5}, NVXDataType::Float, kLearning, 320, 64},
        {{10}, NVXDataType::Char, kLearning, 64, 0},       {{10}, NVXDataType::Char, kCompute, 10, 0},
        {{3, 2}, NVXDataType::UInt4Bit, kCompute, 32, 16}, {{3}, NVXDataType::Int4Bit, kCompute, 2, 0},
        {{}, NVXDataType::Half, kCompute, 2, 0},
    };
    // For machine learning a row of 3 floats grows from 12 to 64 bytes, and 5 rows make 320. A
    // four-bit row of 3 elements is padded to 16 bytes when there is a second dimension, but alone
    // it takes 12 bits rounded up to 2 bytes. Rank 0 holds one element.
    for (const auto& row : rows) {
        const Ref<NVXTensor> tensor = device().newTensorWithDescriptor(
            {.dimensions = row.dimensions, .dataType = row.type, .usage = row.usage}, nullptr);
        ASSERT_TRUE(tensor);
        EXPECT_EQ(ZVKW9XFamilyTensor::implOf(*tensor).length, row.length);
        EXPECT_EQ(stateOf(*tensor).at<uint32_t>(32), row.rowBytes);
        EXPECT_EQ(tensor->dimensions(), row.dimensions);
        EXPECT_EQ(tensor->dataType(), row.type);
        EXPECT_FALSE(tensor->strides() || tensor->buffer());
    }
}

TEST_F(TensorTest, StateElementHoldsWideFieldsOfEveryDimension) {
    const Ref<NVXBuffer> buffer = bufferOf(std::vector<uint8_t>(64));
    Extents dimensions(15, 1), strides(15, 1);
    dimensions[0] = 2, strides[0] = 3;
    // A stride of 0 lets the extent pass 32 bits while each of its elements falls on the same
    // memory, so the tensor still fits its 64 bytes.
    dimensions[3] = 0x5'0000'0004, strides[3] = 0;
    dimensions[14] = 7, strides[14] = 2;
    // This dimension has extent 1, so its large stride is stored but leads nowhere.
    strides[4] = 0x3'0000'0001;
    const Ref<NVXTensor> tensor = device().newTensorWithBuffer(
        buffer.get(), {.dimensions = dimensions, .strides = strides, .dataType = NVXDataType::Half}, 6, strides,
        nullptr);
    ASSERT_TRUE(tensor);

    const Testing::Record state = stateOf(*tensor);
    EXPECT_EQ(state.at<uint64_t>(0), buffer->gpuAddress() + 6);
    // The extent 0x5'0000'0004 is split: its low 32 bits, 4, are here, and the 5 above them is at
    // byte 54.
    EXPECT_EQ(state.at<uint32_t>(28), 4u);
    EXPECT_EQ(state.at<uint16_t>(54), 5u);
    EXPECT_EQ(state.at<uint8_t>(45), 4 << 3);
    EXPECT_EQ(state.at<uint32_t>(104), 7u);
    // Stride 0x3'0000'0001 of two-byte elements is 0x6'0000'0002 bytes: the low word 2 is here and
    // the high part 6 at byte 180.
    EXPECT_EQ(state.at<uint32_t>(112), 2u);
    EXPECT_EQ(state.at<uint16_t>(180), 6u);
    // Dimension 14 has a stride of 2 elements, which is 4 bytes.
    EXPECT_EQ(state.at<uint32_t>(152), 4u);
    EXPECT_EQ(state.at<uint64_t>(202), 6u);
    EXPECT_EQ(state.at<uint8_t>(210), 15);
    EXPECT_EQ(state.at<uint8_t>(219), 2);
    EXPECT_EQ(tensor->strides(), strides);
    EXPECT_EQ(tensor->offset(), 6u);
}

TEST_F(TensorTest, SlicesFollowBothSetsOfStrides) {
    const Ref<NVXBuffer> buffer = bufferOf(std::vector<uint8_t>(14));
    const Ref<NVXTensor> tensor = buffer->newTensorWithDescriptor(
        {.dimensions = {3, 3}, .strides = Extents{1, 4}, .dataType = NVXDataType::UChar}, 2, nullptr);
    const uint8_t columns[] = {1, 2, 3, 4};
    // The tensor's element (x, y) is at byte 2 + x + 4y, and the caller's element (x, y) of the
    // slice at 2x + y. So the slice's (1, 0), which is 3 in the source, goes to tensor element (2,
    // 1) at byte 2 + 2 + 4 = 8.
    tensor->replaceSlice({{1, 1}, {2, 2}}, columns, {2, 1});
    EXPECT_THAT(contents(*buffer), ElementsAre(0, 0, 0, 0, 0, 0, 0, 1, 3, 0, 0, 2, 4, 0));

    std::array<uint8_t, 4> rows{};
    tensor->getBytes(rows.data(), {1, 2}, {{1, 1}, {2, 2}});
    EXPECT_THAT(rows, ElementsAre(1, 3, 2, 4));
}

// The form with the origin and the sizes apart copies what the slice-record form copies, and reports a misuse under its
// own name. A tensor of rank 0 holds one element, which either form copies whatever the slice says.
TEST_F(TensorTest, BothFormsOfASliceCopyTheSameElements) {
    const Ref<NVXBuffer> buffer = bufferOf(std::vector<uint8_t>(20));
    const Ref<NVXTensor> tensor = buffer->newTensorWithDescriptor(
        {.dimensions = {4, 4}, .strides = Extents{1, 4}, .dataType = NVXDataType::UChar}, 2, nullptr);
    ASSERT_TRUE(tensor);
    const uint8_t square[] = {1, 2, 3, 4};
    // Origin (1, 0) is at byte 2 + 1 = 3, and the slice's second row starts 4 bytes later at 7.
    tensor->replaceSliceOrigin({1, 0}, {2, 2}, square, {1, 2});
    EXPECT_THAT(contents(*buffer), ElementsAre(0, 0, 0, 1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    std::array<uint8_t, 4> record{}, apart{};
    tensor->getBytes(record.data(), {1, 2}, {{1, 0}, {2, 2}});
    tensor->getBytes(apart.data(), {1, 2}, {1, 0}, {2, 2});
    EXPECT_THAT(record, ElementsAre(1, 2, 3, 4));
    EXPECT_EQ(apart, record);

    Platform::startRecordingEvents();
    // One stride for a slice of two dimensions is the misuse; each form has to report it once.
    tensor->replaceSliceOrigin({0, 0}, {2, 2}, square, {1});
    tensor->getBytes(apart.data(), {1}, {0, 0}, {2, 2});
    const auto reports = Platform::takeRecordedEvents().failureReports;
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].method, "replaceSliceOrigin:sliceDimensions:withBytes:strides:");
    EXPECT_EQ(reports[1].method, "getBytes:strides:fromSliceOrigin:sliceDimensions:");

    // Offset 16 puts the single two-byte element at bytes 16 and 17, which the copies above left
    // at 0.
    const Ref<NVXTensor> scalar =
        buffer->newTensorWithDescriptor({.dimensions = {}, .dataType = NVXDataType::Half}, 16, nullptr);
    ASSERT_TRUE(scalar);
    const uint8_t half[] = {0x34, 0x12};
    scalar->replaceSliceOrigin({}, {}, half, {});
    std::array<uint8_t, 2> back{};
    scalar->getBytes(back.data(), {}, {{}, {}});
    EXPECT_THAT(back, ElementsAre(0x34, 0x12));
    EXPECT_THAT(contents(*buffer), ElementsAre(0, 0, 0, 1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12, 0, 0));
}

// A copy needs the caller's stride of every dimension of its slice; with fewer it has no way through the caller's
// memory, so it copies nothing and says so. Strides beyond the slice's dimensions are not read.
TEST_F(TensorTest, SliceCopiesWithTooFewCallerStridesCopyNothing) {
    const Ref<NVXBuffer> buffer = bufferOf(std::vector<uint8_t>(9, 0xEE));
    const Ref<NVXTensor> tensor =
        buffer->newTensorWithDescriptor({.dimensions = {3, 3}, .dataType = NVXDataType::UChar}, 0, nullptr);
    const std::vector<uint8_t> source = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const NVXTensorSlice slice{{0, 0}, {3, 3}};
    Platform::startRecordingEvents();
    // Each round reports the write first and then the read, so reports 0 and 3 are the write
    // without strides and the read with one.
    for (const Extents& strides : {Extents{}, Extents{1}}) {
        tensor->replaceSlice(slice, source.data(), strides);
        EXPECT_EQ(contents(*buffer), std::vector<uint8_t>(9, 0xEE)) << strides.size();
        std::vector<uint8_t> read(9, 0xAA);
        tensor->getBytes(read.data(), strides, slice);
        EXPECT_EQ(read, std::vector<uint8_t>(9, 0xAA)) << strides.size();
    }
    const auto reports = Platform::takeRecordedEvents().failureReports;
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0].method, "replaceSlice:withBytes:strides:");
    EXPECT_EQ(reports[0].message,
              "the caller's memory has strides for 0 of the slice's 2 dimensions; nothing is copied");
    EXPECT_EQ(reports[3].method, "getBytes:strides:fromSlice:");
    EXPECT_EQ(reports[3].message,
              "the caller's memory has strides for 1 of the slice's 2 dimensions; nothing is copied");

    Platform::startRecordingEvents();
    // The third stride belongs to no dimension of the slice, so 1000 must not affect where the
    // copy reads.
    tensor->replaceSlice(slice, source.data(), {1, 3, 1000});
    EXPECT_EQ(contents(*buffer), source);
    std::vector<uint8_t> read(9);
    tensor->getBytes(read.data(), {1, 3, 1000}, slice);
    EXPECT_EQ(read, source);
    EXPECT_TRUE(Platform::takeRecordedEvents().failureReports.empty());
}

// A slice must lie within its tensor, which has extent 1 in every dimension from its rank on; one that reaches past
// it copies nothing either way and says where.
TEST_F(TensorTest, SliceCopiesPastTheTensorCopyNothing) {
    // Far larger than the tensor's 16 bytes, so that a write at element 100, byte 400, would still
    // land inside and be noticed.
    const Ref<NVXBuffer> buffer = bufferOf(std::vector<uint8_t>(4096, 0xEE));
    const Ref<NVXTensor> tensor = device().newTensorWithBuffer(
        buffer.get(), {.dimensions = {4}, .dataType = NVXDataType::Float}, 0, Extents{1}, nullptr);
    ASSERT_TRUE(tensor);
    const std::vector<float> source(16, 1.0f);
    // More strides than any slice here has dimensions, which rules out a refusal for missing
    // strides.
    const Extents strides(17, 1);
    // Two origins are chosen to wrap in 64 bits: 2^62 times 4 bytes is 0, and 2^64 - 1 plus a size
    // of 2 is 1, both of which would look like valid positions. In the last row the size of
    // dimension 1 is left out and counts as 1.
    const struct {
        NVXTensorSlice slice;
        const char* reported;
    } past[] = {
        {{{100}, {1}}, "in dimension 0: origin 100 and size 1, of an extent of 4"},
        {{{3}, {2}}, "in dimension 0: origin 3 and size 2, of an extent of 4"},
        {{{0}, {5}}, "in dimension 0: origin 0 and size 5, of an extent of 4"},
        {{{uint64_t{1} << 62}, {1}}, "in dimension 0: origin 4611686018427387904 and size 1, of an extent of 4"},
        {{{~uint64_t{0}}, {2}}, "in dimension 0: origin 18446744073709551615 and size 2, of an extent of 4"},
        {{{0, 1}, {4, 1}}, "in dimension 1: origin 1 and size 1, of an extent of 1"},
        {{{0, 0}, {4, 2}}, "in dimension 1: origin 0 and size 2, of an extent of 1"},
        {{{0, 3}, {4}}, "in dimension 1: origin 3 and size 1, of an extent of 1"},
    };
    Platform::startRecordingEvents();
    for (const auto& row : past) {
        tensor->replaceSlice(row.slice, source.data(), strides);
        std::vector<float> read(16, 2.0f);
        tensor->getBytes(read.data(), strides, row.slice);
        EXPECT_EQ(contents(*buffer), std::vector<uint8_t>(4096, 0xEE)) << row.reported;
        EXPECT_EQ(read, std::vector<float>(16, 2.0f)) << row.reported;
    }
    const auto reports = Platform::takeRecordedEvents().failureReports;
    ASSERT_EQ(reports.size(), 2 * std::size(past));
    for (size_t i = 0; i < std::size(past); ++i) {
        EXPECT_EQ(reports[2 * i].method, "replaceSlice:withBytes:strides:");
        EXPECT_EQ(reports[2 * i].message,
                  std::string("the slice reaches past its tensor ") + past[i].reported + "; nothing is copied");
        EXPECT_EQ(reports[2 * i + 1].method, "getBytes:strides:fromSlice:");
    }

    // Up to the last element, and with further dimensions of size 1, the slice is copied.
    Platform::startRecordingEvents();
    tensor->replaceSlice({{2}, {2}}, source.data(), strides);
    // All origins are 0 and all sizes 1, so this writes element 0 alone. With elements 2 and 3
    // from the line before, element 1 is the one that keeps its 0xEE bytes.
    tensor->replaceSlice({Extents(17, 0), Extents(17, 1)}, source.data(), strides);
    std::array<uint32_t, 4> read{};
    tensor->getBytes(read.data(), strides, {{0, 0}, {4, 1}});
    EXPECT_THAT(read, ElementsAre(0x3F80'0000u, 0xEEEE'EEEEu, 0x3F80'0000u, 0x3F80'0000u));
    EXPECT_TRUE(Platform::takeRecordedEvents().failureReports.empty());
}

TEST_F(TensorTest, FourBitSlicesLeaveTheirNeighboursAlone) {
    // One byte before the tensor and two rows of 6 * 4 bits = 3 bytes fill the 7 bytes exactly.
    const Ref<NVXBuffer> buffer = bufferOf(std::vector<uint8_t>(7, 0xFF));
    const Ref<NVXTensor> tensor =
        buffer->newTensorWithDescriptor({.dimensions = {6, 2}, .dataType = NVXDataType::UInt4Bit}, 1, nullptr);
    EXPECT_EQ(stateOf(*tensor).at<uint64_t>(0), buffer->gpuAddress() + 1);

    const std::vector<uint8_t> source = {0x21, 0x43, 0x65};
    // The low half of a byte is the earlier element, so the source reads 1, 2, 3 for row 0 and 4,
    // 5, 6 for row 1. Writing starts at element 1 of each row: byte 1 becomes 0x1F, where the F is
    // element 0 left as it was.
    tensor->replaceSlice({{1, 0}, {3, 2}}, source.data(), {1, 3});
    EXPECT_THAT(contents(*buffer), ElementsAre(0xFF, 0x1F, 0x32, 0xFF, 0x4F, 0x65, 0xFF));

    std::vector<uint8_t> read(2, 0xAA);
    tensor->getBytes(read.data(), {1, 4}, {{2, 1}, {3, 1}});
    // Elements 2 to 4 of row 1 are 5, 6 and the untouched F. The three fill a byte and a half, and
    // the upper half of the second byte keeps the caller's A.
    EXPECT_THAT(read, ElementsAre(0x65, 0xAF));
}

TEST_F(TensorTest, RefusesWhatTheStateCannotHold) {
    const Ref<NVXBuffer> buffer = bufferOf(std::vector<uint8_t>(16));
    Ref<NVXError> error;
    // One dimension more than the 15 that a state describes.
    EXPECT_FALSE(device().newTensorWithDescriptor({.dimensions = Extents(16, 1)}, &error));
    EXPECT_TRUE(error);
    EXPECT_FALSE(device().newTensorWithDescriptor({.dimensions = {1}, .dataType = NVXDataType::Texture}, nullptr));
    EXPECT_FALSE(device().newTensorWithDescriptor({.dimensions = {1}, .resourceIndex = 5000}, nullptr));
    // With a row stride of 8 the last element has index 1 + 8 = 9, too far for 16 bytes. With a
    // stride of 2, as accepted below, it has index 3.
    EXPECT_FALSE(device().newTensorWithBuffer(buffer.get(), {.dimensions = {2, 2}}, 0, {1, 8}, nullptr));
    // The descriptor's own strides are checked as well as those given beside it, whichever fails.
    EXPECT_FALSE(device().newTensorWithBuffer(buffer.get(), {.dimensions = {2, 2}, .strides = Extents{1, 8}}, 0, {1, 2},
                                              nullptr));
    EXPECT_TRUE(device().newTensorWithBuffer(buffer.get(), {.dimensions = {2, 2}, .strides = Extents{1, 2}}, 0, {1, 2},
                                             nullptr));
    // A row of 3 four-bit elements ends in the middle of a byte. Over a buffer this is refused,
    // while a tensor with its own memory gets padded rows.
    EXPECT_FALSE(buffer->newTensorWithDescriptor({.dimensions = {3, 2}, .dataType = NVXDataType::Int4Bit}, 0, nullptr));

    EXPECT_EQ(device().tensorSizeAndAlignWithDescriptor({.dataType = NVXDataType::Texture}), NVXSizeAndAlign{});
    // The stride of 7 four-bit elements rounds up to 4 bytes: four such steps are 16 bytes, and
    // the last row's 3 elements add 2, which makes 18.
    EXPECT_EQ(device().tensorSizeAndAlignWithDescriptor(
                  {.dimensions = {3, 5}, .strides = Extents{1, 7}, .dataType = NVXDataType::Int4Bit}),
              (NVXSizeAndAlign{18, 16}));
}

// A byte stride has 48 bits from dimension 1 on, and dimension 0's is counted from its bits in 64: a stride past its
// field would be stored cut, even on a dimension of extent 1 where the buffer does not bound it.
TEST_F(TensorTest, RefusesStridesThatTheStateCannotHold) {
    const Ref<NVXBuffer> buffer = bufferOf(std::vector<uint8_t>(64));
    constexpr uint64_t k2To48 = uint64_t{1} << 48, k2To61 = uint64_t{1} << 61;
    // The limits are in bytes, so the largest stride in elements shrinks with the type: for Float,
    // 2^48 / 4 is already refused. Stride 2^62 of Float is 2^64 bytes, which wraps to 0 and must
    // not pass for a small one. In dimension 0 a Char stride of 2^61 is 2^64 bits, one past its
    // 64-bit field.
    const struct {
        NVXDataType type;
        Extents dimensions, strides;
        bool held;
    } rows[] = {
        {NVXDataType::Char, {4, 1}, {1, k2To48 - 1}, true},
        {NVXDataType::Char, {4, 1}, {1, k2To48}, false},
        {NVXDataType::Float, {4, 1}, {1, k2To48 / 4 - 1}, true},
        {NVXDataType::Float, {4, 1}, {1, k2To48 / 4}, false},
        {NVXDataType::Float, {4, 1}, {1, uint64_t{1} << 62}, false},
        {NVXDataType::Char, {1, 4}, {k2To61 - 1, 1}, true},
        {NVXDataType::Char, {1, 4}, {k2To61, 1}, false},
        {NVXDataType::Half, {1, 1, 1, 1, 1, 2}, {1, 1, 1, 1, k2To48 / 2, 1}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.strides[0] << ", " << row.strides[1]);
        Ref<NVXError> error;
        const Ref<NVXTensor> tensor = device().newTensorWithBuffer(
            buffer.get(), {.dimensions = row.dimensions, .dataType = row.type}, 0, row.strides, &error);
        ASSERT_EQ(bool(tensor), row.held);
        if (row.held) {
            // A stride at the limit has to come back unchanged, not merely be accepted.
            EXPECT_EQ(tensor->strides(), row.strides);
            continue;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), NVXTensorDomain);
        EXPECT_EQ(error->code(), rawValue(NVXTensorError::InvalidDescriptor));
        EXPECT_EQ(error->localizedDescription(), "The tensor is too large");
    }
}

// A slot table that cannot grow makes no tensor, and the tensors made before keep their slots, their states and the way
// back from their identifiers; once memory can be had again, the next tensor gets a slot of its own.
TEST_F(TensorTest, ATensorWhoseSlotsCannotGrowIsNotMadeAndTheOthersKeepTheirs) {
    // Made before any allocation is refused, so there is at least one earlier tensor to check
    // afterwards.
    std::vector<Ref<NVXTensor>> made{device().newTensorWithDescriptor({.dimensions = {4}}, nullptr)};
    const auto expectIntact = [&](const NVXTensor& tensor) {
        // Byte 210 is the rank and the word at byte 16 the extent of dimension 0, as created with
        // dimensions {4}.
        EXPECT_EQ(stateOf(tensor).at<uint8_t>(210), 1);
        EXPECT_EQ(stateOf(tensor).at<uint32_t>(16), 4u);
        EXPECT_EQ(device().nvxTensorFromGpuResourceID(tensor.gpuResourceID()), &tensor);
    };
    // Small tensors share their memory, so the refusal waits for the slot table's growth.
    bool refused = false;
    while (!refused && made.size() < 200) {
        failAllocation(1);
        Ref<NVXTensor> tensor = device().newTensorWithDescriptor({.dimensions = {4}}, nullptr);
        refused = !tensor;
        // The tensors are kept because a released one would give its slot back, and the table
        // might then never have to grow. The bound of 200 ends the loop in any case.
        if (tensor) made.push_back(std::move(tensor));
    }
    ASSERT_TRUE(refused);
    failAllocation(0);
    made.push_back(device().newTensorWithDescriptor({.dimensions = {4}}, nullptr));
    ASSERT_TRUE(made.back());
    std::set<uint64_t> identifiers;
    for (const Ref<NVXTensor>& tensor : made) {
        SCOPED_TRACE(tensor->gpuResourceID());
        expectIntact(*tensor);
        identifiers.insert(tensor->gpuResourceID());
    }
    // A set drops duplicates, so equal sizes mean that no two live tensors share an identifier,
    // including the one made after the refusal.
    EXPECT_EQ(identifiers.size(), made.size());
}

// A tensor over a buffer holds the buffer's GPU address in its state, which only the buffer's own device can follow:
// whichever device is asked, the tensor is that device's, registered in its pool and found through it alone.
TEST_F(TensorTest, ATensorOverAnotherDevicesBufferBelongsToTheBuffersDevice) {
    // Holds the device that bufferOf uses, so the checks after the second device is created still
    // refer to the buffer's own.
    const Ref<NVXDevice> owner(&device());
    const Ref<NVXBuffer> buffer = bufferOf(std::vector<uint8_t>(64));
    NVXDevice* const asked = createDevice();
    ASSERT_TRUE(asked && asked != owner.get());
    const Ref<NVXTensor> tensor =
        asked->newTensorWithBuffer(buffer.get(), {.dimensions = {16}, .dataType = NVXDataType::Float}, 0, {1}, nullptr);
    ASSERT_TRUE(tensor);
    EXPECT_EQ(tensor->device(), owner.get());
    EXPECT_EQ(owner->nvxTensorFromGpuResourceID(tensor->gpuResourceID()), tensor.get());
    EXPECT_EQ(asked->nvxTensorFromGpuResourceID(tensor->gpuResourceID()), nullptr);
    auto& pool = ZVK::Device::of(*owner).statePools().tensorStates;
    // The state begins with the address of the tensor's first element, here the buffer's own
    // address because the offset is 0.
    EXPECT_EQ(pool.read<uint64_t>(static_cast<uint32_t>(tensor->gpuResourceID())), buffer->gpuAddress());
}

TEST_F(TensorTest, IdentifierLeadsToTheTensorOnlyWhileItLives) {
    const uint64_t reserved[] = {40};
    // Index 40 is reserved first, and the descriptor below then asks for exactly that slot.
    device().reserveResourceIndicesForResourceType(NVXResourceType::Tensor, reserved);
    Ref<NVXTensor> tensor = device().newTensorWithDescriptor({.dimensions = {1}, .resourceIndex = 40}, nullptr);
    ASSERT_TRUE(tensor);
    // The lookup has to find slot 40 although bit 29 is set in the identifier as well.
    EXPECT_EQ(device().nvxTensorFromGpuResourceID(1 << 29 | 40), tensor.get());
    EXPECT_FALSE(device().nvxTensorFromGpuResourceID(39) || device().nvxTensorFromGpuResourceID(1 << 20));
    // Drops the only reference, after which the same identifier must lead to nothing.
    tensor.reset();
    EXPECT_FALSE(device().nvxTensorFromGpuResourceID(40));
}

}  // namespace
