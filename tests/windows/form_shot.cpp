// Renders the native loader window for the documentation's picture:
// form_shot.exe OUT.png. Run in a Wine virtual desktop (which draws the
// window frame) against the simulated ftd2xx.dll beside it.
#include "window_win32.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

using namespace ravik::loader;

namespace {

// Bitwise-reflected CRC-32 as PNG uses it. The complement on the way in and on the way out means a
// caller can pass an earlier result as crc and continue over the next bytes; starting from 0, the
// register begins at 0xFFFFFFFF.
uint32_t Crc32(const uint8_t* p, size_t n, uint32_t crc = 0)
{
    static const auto table = [] {
        std::array<uint32_t, 256> t {};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // Eight shift steps per index work out what one whole byte does to the register, so
            // the loop below needs a single lookup per byte.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Appends one PNG chunk: length, type, data, CRC. The length counts the data alone, while the CRC
// covers type and data, hence start is taken after the length. An empty IEND becomes 00 00 00 00,
// its four letters and AE 42 60 82. type must hold at least four characters.
void Chunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data)
{
    Put32(png, static_cast<uint32_t>(data.size()));
    const size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    Put32(png, Crc32(png.data() + start, png.size() - start));
}

// RGB rows to a PNG with stored (uncompressed) deflate blocks.
bool Write_png(const char* path, int width, int height, const std::vector<uint8_t>& rgb)
{
    // Each row gains one byte in front of its pixels: a 300 x 200 picture gives 200 * 901 = 180200
    // bytes.
    std::vector<uint8_t> raw;
    for (int y = 0; y < height; ++y) {
        raw.push_back(0); // no filter
        raw.insert(raw.end(), rgb.begin() + y * width * 3, rgb.begin() + (y + 1) * width * 3);
    }
    std::vector<uint8_t> z = {0x78, 0x01};
    // A stored block's length field has 16 bits, so 180200 bytes go out as blocks of 65535, 65535
    // and 49130, and the last one alone carries the final flag.
    for (size_t at = 0; at < raw.size(); at += 65535) {
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        z.push_back(at + n == raw.size() ? 1 : 0);
        // Length, low byte first, then its ones' complement, which decoders check: 49130 is 0xBFEA
        // and gives EA BF 15 40.
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
    }
    // Adler-32 over the unpacked bytes, filter bytes included and block headers not. It is stored
    // high byte first, unlike the block lengths.
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    Put32(z, (b << 16) | a);

    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    Put32(header, static_cast<uint32_t>(width));
    Put32(header, static_cast<uint32_t>(height));
    header.insert(header.end(), {8, 2, 0, 0, 0}); // 8-bit RGB
    Chunk(png, "IHDR", header);
    Chunk(png, "IDAT", z);
    Chunk(png, "IEND", {});
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    const bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
    // fclose comes first in the expression so that the file is closed after a short write too; a
    // failing final flush also counts as failure.
    return std::fclose(f) == 0 && ok;
}

void Pump_for(DWORD ms)
{
    // The signed difference survives the tick counter's wrap: with until at 0x10 and the clock at
    // 0xFFFFFFF0 it is still 32 ms.
    const DWORD until = GetTickCount() + ms;
    while (static_cast<int32_t>(until - GetTickCount()) > 0) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: form_shot OUT.png\n");
        return 64;
    }
    Win32_dialogs dialogs;
    // Both dialogs are replaced by stubs, so nothing modal can block the run or cover the window.
    dialogs.message = [](HWND, const std::wstring&) {};
    dialogs.open_file = [](HWND, std::wstring&) { return false; };
    HWND window = Create_loader_window(GetModuleHandleW(nullptr), dialogs);
    if (!window) return 1;
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    SetForegroundWindow(window);
    // Gives the window time to paint and handle its messages before the screen is copied.
    Pump_for(1500);

    RECT r;
    GetWindowRect(window, &r);
    const int width = r.right - r.left, height = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height; // top-down
    info.bmiHeader.biPlanes = 1;
    // With 32 bits per pixel the rows have no padding, which the plain i * 4 indexing below
    // depends on.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap) return 1;
    SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
    // GDI may batch drawing calls; the flush completes the copy before bits is read directly.
    GdiFlush();
    const auto* bgra = static_cast<const uint8_t*>(bits);
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
        // The bitmap stores blue, green, red and an unused byte; PNG wants red first.
        rgb[i * 3] = bgra[i * 4 + 2];
        rgb[i * 3 + 1] = bgra[i * 4 + 1];
        rgb[i * 3 + 2] = bgra[i * 4];
    }
    DestroyWindow(window);
    return Write_png(argv[1], width, height, rgb) ? 0 : 1;
}
