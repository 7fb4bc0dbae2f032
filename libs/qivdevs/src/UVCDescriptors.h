#pragma once

// USB video-class constants and read-only views into the class-specific
// descriptors of a configuration descriptor's extra bytes. A view is built only
// from a descriptor whose bLength covers its fields and lies inside the bytes
// walked (IsValid), so the accessors never read past the descriptor.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace libusb_based {

constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kClassVideo = 14;
constexpr uint8_t kSubclassVideoControl = 1;
constexpr uint8_t kSubclassVideoStreaming = 2;
constexpr uint8_t kVcInputTerminal = 2;
constexpr uint8_t kVcProcessingUnit = 5;
constexpr uint8_t kVcExtensionUnit = 6;
constexpr uint16_t kTerminalTypeCamera = 0x0201;
constexpr uint8_t kVsInputHeader = 1;
constexpr uint8_t kVsFormatUncompressed = 4;
constexpr uint8_t kVsFrameUncompressed = 5;
constexpr uint8_t kVsFormatMjpeg = 6;
constexpr uint8_t kVsFrameMjpeg = 7;

using Guid = std::array<uint8_t, 16>;

// {1229A78C-47B4-4094-B0CE-DB07386FB938} in descriptor byte order.
constexpr Guid guidQIVCamera = {0x8C, 0xA7, 0x29, 0x12, 0xB4, 0x47, 0x94, 0x40,
                                0xB0, 0xCE, 0xDB, 0x07, 0x38, 0x6F, 0xB9, 0x38};

inline uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// One class-specific descriptor inside a walked block; the base of the views.
class DescriptorView
{
public:
    DescriptorView() = default;
    DescriptorView(const uint8_t* desc, size_t length)
        : m_desc(desc)
        , m_length(length)
    {
    }
    bool IsValid() const { return m_desc != nullptr; }
    size_t Length() const { return m_length; }
    const uint8_t* Bytes() const { return m_desc; }

protected:
    // A view of `desc` when its bLength is at least `minLength`, else an invalid one.
    static DescriptorView Checked(const uint8_t* desc, size_t minLength)
    {
        if (!desc || desc[0] < minLength)
            return {};
        return DescriptorView(desc, desc[0]);
    }
    const uint8_t* m_desc = nullptr;
    size_t m_length = 0;
};

// Input terminal: the view begins at bTerminalID (byte 3).
class vc_terminal : public DescriptorView
{
public:
    static constexpr size_t kMinLength = 8;
    vc_terminal() = default;
    static vc_terminal From(const uint8_t* desc) { return vc_terminal(Checked(desc, kMinLength)); }
    uint8_t bTerminalID() const { return m_desc[3]; }
    uint16_t wTerminalType() const { return le16(m_desc + 4); }

private:
    explicit vc_terminal(DescriptorView v)
        : DescriptorView(v)
    {
    }
};

// Camera part of an input terminal: begins at byte 8, after the common fields.
class vc_camera_terminal : public DescriptorView
{
public:
    static constexpr size_t kMinLength = 15;
    vc_camera_terminal() = default;
    static vc_camera_terminal From(const uint8_t* desc) { return vc_camera_terminal(Checked(desc, kMinLength)); }
    uint8_t bControlSize() const { return m_desc[14]; }

private:
    explicit vc_camera_terminal(DescriptorView v)
        : DescriptorView(v)
    {
    }
};

// Processing unit: begins at bUnitID (byte 3).
class vc_processing_unit : public DescriptorView
{
public:
    static constexpr size_t kMinLength = 8;
    vc_processing_unit() = default;
    static vc_processing_unit From(const uint8_t* desc) { return vc_processing_unit(Checked(desc, kMinLength)); }
    uint8_t bUnitID() const { return m_desc[3]; }

private:
    explicit vc_processing_unit(DescriptorView v)
        : DescriptorView(v)
    {
    }
};

// Extension unit: bUnitID (byte 3) and guidExtensionCode (bytes 4..19).
class vc_extension_unit : public DescriptorView
{
public:
    static constexpr size_t kMinLength = 20;
    vc_extension_unit() = default;
    static vc_extension_unit From(const uint8_t* desc) { return vc_extension_unit(Checked(desc, kMinLength)); }
    uint8_t bUnitID() const { return m_desc[3]; }
    bool HasGuid(const Guid& guid) const { return std::memcmp(m_desc + 4, guid.data(), guid.size()) == 0; }

private:
    explicit vc_extension_unit(DescriptorView v)
        : DescriptorView(v)
    {
    }
};

// Video-streaming input header: bEndpointAddress at byte 6.
class vs_input_header : public DescriptorView
{
public:
    static constexpr size_t kMinLength = 7;
    vs_input_header() = default;
    static vs_input_header From(const uint8_t* desc) { return vs_input_header(Checked(desc, kMinLength)); }
    uint8_t bEndpointAddress() const { return m_desc[6]; }

private:
    explicit vs_input_header(DescriptorView v)
        : DescriptorView(v)
    {
    }
};

// Format descriptor (uncompressed or MJPEG): begins at bFormatIndex (byte 3).
class VSFormat : public DescriptorView
{
public:
    static constexpr size_t kMinLength = 4;
    VSFormat() = default;
    static VSFormat From(const uint8_t* desc) { return VSFormat(Checked(desc, kMinLength)); }
    uint8_t bFormatIndex() const { return m_desc[3]; }

private:
    explicit VSFormat(DescriptorView v)
        : DescriptorView(v)
    {
    }
};

// Frame descriptor (uncompressed or MJPEG): begins at bFrameIndex (byte 3).
// The discrete intervals that bLength does not cover are not offered.
class VSFrame : public DescriptorView
{
public:
    static constexpr size_t kMinLength = 26;
    VSFrame() = default;
    static VSFrame From(const uint8_t* desc) { return VSFrame(Checked(desc, kMinLength)); }
    uint8_t bFrameIndex() const { return m_desc[3]; }
    uint16_t wWidth() const { return le16(m_desc + 5); }
    uint16_t wHeight() const { return le16(m_desc + 7); }
    uint8_t bFrameIntervalType() const { return m_desc[25]; }
    // Number of discrete intervals present (0 for continuous intervals).
    size_t DiscreteIntervalCount() const
    {
        const size_t announced = bFrameIntervalType();
        const size_t present = (m_length - kMinLength) / 4;
        return announced < present ? announced : present;
    }
    uint32_t dwFrameInterval(size_t i) const { return le32(m_desc + kMinLength + 4 * i); }

private:
    explicit VSFrame(DescriptorView v)
        : DescriptorView(v)
    {
    }
};

// Walks the class-specific descriptors of `extra`: calls fn(desc, length) for
// each complete descriptor whose bLength is at least 3; stops at a descriptor
// that is shorter or runs past the end.
template <typename Fn>
void ForEachDescriptor(const uint8_t* extra, size_t extraLength, Fn&& fn)
{
    size_t pos = 0;
    while (extra && pos + 2 < extraLength) {
        const size_t len = extra[pos];
        if (len < 3 || pos + len > extraLength)
            break;
        fn(extra + pos, len);
        pos += len;
    }
}

} // namespace libusb_based
