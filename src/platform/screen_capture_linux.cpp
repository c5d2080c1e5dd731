// X11 screen capture. Heads come from Xinerama when it is active (current
// servers answer it from RandR too), else from RandR's monitors, else the
// root window is one head. A head is read from the root window with
// XShmGetImage into a shared segment kept between captures (removed with
// IPC_RMID as soon as the server has attached it, so it cannot outlive the
// process), or with XGetImage where MIT-SHM is missing (a remote display).
// Pixels are turned into (alpha, red, green, blue) bytes, bottom row first:
// directly for the usual 8-bit-per-channel TrueColor layout, through the
// visual's masks otherwise.
#include "platform/screen_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

#include "platform/x11_display_linux.h"

namespace quorv::platform {
namespace {

// Position of a mask's lowest bit and its width in bits.
void MaskShape(unsigned long mask, int& shift, int& bits) {
  shift = 0;
  bits = 0;
  if (!mask) return;
  while (!(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  while (mask & 1) {
    mask >>= 1;
    ++bits;
  }
}

// One channel scaled to 8 bits.
uint8_t Channel(unsigned long pixel, int shift, int bits) {
  if (bits == 0) return 0;
  const unsigned long value = (pixel >> shift) & ((1ul << bits) - 1);
  if (bits >= 8) return static_cast<uint8_t>(value >> (bits - 8));
  return static_cast<uint8_t>(value * 255 / ((1ul << bits) - 1));
}

class XScreenCapturer : public ScreenCapturer {
 public:
  explicit XScreenCapturer(Display* display) : m_display(display) {
    int major, minor;
    Bool pixmaps;
    m_shm = XShmQueryExtension(m_display) && XShmQueryVersion(m_display, &major, &minor, &pixmaps);
  }

  ~XScreenCapturer() override {
    ReleaseImage();
    CloseXDisplay(m_display);
  }

  std::vector<ScreenHead> Heads() override {
    std::vector<ScreenHead> heads;
    if (Lost()) return heads;
    int count = 0;
    if (XineramaIsActive(m_display)) {
      if (XineramaScreenInfo* screens = XineramaQueryScreens(m_display, &count)) {
        for (int i = 0; i < count; ++i) {
          heads.push_back({screens[i].x_org, screens[i].y_org, screens[i].width, screens[i].height});
        }
        XFree(screens);
      }
    }
    if (Lost()) return {};
    int event_base, error_base;
    if (heads.empty() && XRRQueryExtension(m_display, &event_base, &error_base)) {
      int major = 0, minor = 0;
      XRRQueryVersion(m_display, &major, &minor);
      if (!Lost() && (major > 1 || (major == 1 && minor >= 5))) {
        if (XRRMonitorInfo* monitors = XRRGetMonitors(m_display, Root(), True, &count)) {
          for (int i = 0; i < count; ++i) {
            heads.push_back({monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height});
          }
          XRRFreeMonitors(monitors);
        }
      }
    }
    if (Lost()) return {};
    if (heads.empty()) {
      int width, height;
      RootSize(width, height);
      if (Lost()) return {};
      heads.push_back({0, 0, width, height});
    }
    return heads;
  }

  bool Capture(const ScreenHead& head, uint8_t* out) override {
    if (Lost()) return false;
    int width, height;
    RootSize(width, height);
    if (Lost()) return false;
    if (head.width <= 0 || head.height <= 0 || head.left < 0 || head.top < 0 || head.left + head.width > width ||
        head.top + head.height > height) {
      return false;
    }
    XImage* image = Grab(head);
    if (!image) return false;
    if (Lost()) {
      if (image != m_image) XDestroyImage(image);
      return false;
    }
    Convert(image, head.width, head.height, out);
    if (!m_image) XDestroyImage(image);  // an XGetImage copy
    return true;
  }

  bool Lost() const override { return XDisplayLost(m_display); }

 private:
  Window Root() const { return DefaultRootWindow(m_display); }

  void RootSize(int& width, int& height) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(m_display, Root(), &attributes)) {
      width = attributes.width;
      height = attributes.height;
    } else {
      width = height = 0;
    }
  }

  // The pixels of the head's rectangle: the shared image (kept) or a copy.
  XImage* Grab(const ScreenHead& head) {
    if (m_shm && (!m_image || m_image->width != head.width || m_image->height != head.height)) {
      ReleaseImage();
      if (!MakeSharedImage(head.width, head.height)) m_shm = false;  // fall back to copies from now on
    }
    if (Lost()) return nullptr;  // the shared image's set-up may have been what met the end
    if (m_image) {
      if (XShmGetImage(m_display, Root(), m_image, head.left, head.top, AllPlanes)) return m_image;
      return nullptr;
    }
    return XGetImage(m_display, Root(), head.left, head.top, static_cast<unsigned>(head.width),
                     static_cast<unsigned>(head.height), AllPlanes, ZPixmap);
  }

  bool MakeSharedImage(int width, int height) {
    const int screen = DefaultScreen(m_display);
    m_image = XShmCreateImage(m_display, DefaultVisual(m_display, screen), DefaultDepth(m_display, screen), ZPixmap,
                              nullptr, &m_segment, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!m_image) return false;
    m_segment.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(m_image->bytes_per_line) * height, IPC_CREAT | 0600);
    if (m_segment.shmid < 0) {
      XDestroyImage(m_image);
      m_image = nullptr;
      return false;
    }
    m_segment.shmaddr = m_image->data = static_cast<char*>(shmat(m_segment.shmid, nullptr, 0));
    m_segment.readOnly = False;
    TakeXError();
    bool attached = m_segment.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(m_display, &m_segment);
    XSync(m_display, False);
    if (TakeXError() != 0) attached = false;     // a server that cannot reach our memory
    shmctl(m_segment.shmid, IPC_RMID, nullptr);  // freed once both sides detach
    if (!attached) {
      if (m_segment.shmaddr != reinterpret_cast<char*>(-1)) shmdt(m_segment.shmaddr);
      m_image->data = nullptr;
      XDestroyImage(m_image);
      m_image = nullptr;
      return false;
    }
    m_attached = true;
    return true;
  }

  void ReleaseImage() {
    if (!m_image) return;
    if (m_attached) {
      // A lost server has let go of the segment with its life.
      if (!Lost()) {
        XShmDetach(m_display, &m_segment);
        XSync(m_display, False);
      }
      shmdt(m_segment.shmaddr);
      m_attached = false;
    }
    m_image->data = nullptr;
    XDestroyImage(m_image);
    m_image = nullptr;
  }

  // Rows reversed (bottom row first), pixels as (alpha, red, green, blue).
  static void Convert(XImage* image, int width, int height, uint8_t* out) {
    const size_t out_row = static_cast<size_t>(width) * 4;
    const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 &&
                        image->blue_mask == 0xFF && image->byte_order == LSBFirst;
    if (direct) {
      // Bytes B, G, R, X in memory: swapped to X, R, G, B, X set to opaque.
      for (int row = 0; row < height; ++row) {
        const uint32_t* src =
            reinterpret_cast<const uint32_t*>(image->data + static_cast<size_t>(row) * image->bytes_per_line);
        uint32_t* dst = reinterpret_cast<uint32_t*>(out + out_row * (height - 1 - row));
        for (int x = 0; x < width; ++x) dst[x] = __builtin_bswap32(src[x]) | 0xFFu;
      }
      return;
    }
    int r_shift, r_bits, g_shift, g_bits, b_shift, b_bits;
    MaskShape(image->red_mask, r_shift, r_bits);
    MaskShape(image->green_mask, g_shift, g_bits);
    MaskShape(image->blue_mask, b_shift, b_bits);
    for (int row = 0; row < height; ++row) {
      uint8_t* dst = out + out_row * (height - 1 - row);
      for (int x = 0; x < width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, row);
        dst[4 * x] = 0xFF;
        dst[4 * x + 1] = Channel(pixel, r_shift, r_bits);
        dst[4 * x + 2] = Channel(pixel, g_shift, g_bits);
        dst[4 * x + 3] = Channel(pixel, b_shift, b_bits);
      }
    }
  }

  Display* m_display;
  bool m_shm = false;
  bool m_attached = false;
  XImage* m_image = nullptr;  // shared image of the last head's size
  XShmSegmentInfo m_segment{};
};

}  // namespace

std::unique_ptr<ScreenCapturer> OpenScreenCapturer(const std::string& display, std::string* error) {
  Display* dpy = OpenXDisplay(display, error);
  if (!dpy) return nullptr;
  return std::make_unique<XScreenCapturer>(dpy);
}

}  // namespace quorv::platform
