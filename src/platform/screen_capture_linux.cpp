// X11 screen capture over XCB. Heads come from Xinerama when it is active
// (current servers answer it from RandR too), else from RandR's monitors,
// else the root window is one head. A head is read from the root window with
// MIT-SHM's GetImage into a shared segment kept between captures (removed with
// IPC_RMID as soon as the server has attached it, so it cannot outlive the
// process), or with a plain GetImage copy where the server lacks MIT-SHM or
// refuses the segment (a remote display, a server in another IPC namespace):
// a refused set-up is not tried again on the connection. The segment is
// marked for removal before the server is asked to attach it (Linux lets a
// segment so marked be attached while this process holds it), so none
// outlives the process however it ends. Every wait on the server is bounded
// (XConnection::Wait), and every count in a reply is checked against the
// reply's length before it is walked: a server that does not answer, or
// answers with a reply that does not fit, is a display that is away for the
// connection. Pixels are turned
// into (alpha, red, green, blue) bytes, bottom row first: directly for the
// usual 8-bit-per-channel TrueColor layout, through the visual's masks
// otherwise.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xinerama.h>

#include <cstring>

#include "platform/bounded_walk.h"
#include "platform/screen_capture.h"
#include "platform/x_connection_linux.h"

namespace quorv::platform {
namespace {

// Position of a mask's lowest bit and its width in bits.
void MaskShape(uint32_t mask, int& shift, int& bits) {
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

// One channel scaled to 8 bits. A channel may be 32 bits wide, whose mask
// is not a shift of 1 (that shift is undefined).
uint8_t Channel(uint32_t pixel, int shift, int bits) {
  if (bits == 0) return 0;
  const uint32_t most = bits >= 32 ? ~0u : (1u << bits) - 1;
  const uint32_t value = (pixel >> shift) & most;
  if (bits >= 8) return static_cast<uint8_t>(value >> (bits - 8));
  return static_cast<uint8_t>(value * 255 / most);
}

// How the root window's pixels lie in a ZPixmap image.
struct PixelLayout {
  int bits_per_pixel = 0;
  int scanline_pad = 0;
  bool lsb_first = true;
  uint32_t red_mask = 0;
  uint32_t green_mask = 0;
  uint32_t blue_mask = 0;

  size_t Stride(int width) const {
    const size_t bits = static_cast<size_t>(width) * bits_per_pixel;
    const size_t pad = static_cast<size_t>(scanline_pad);
    return (bits + pad - 1) / pad * pad / 8;
  }
  // Whole bytes a pixel, as every TrueColor layout of a current server has.
  bool Readable() const {
    return scanline_pad > 0 && bits_per_pixel % 8 == 0 && bits_per_pixel >= 8 && bits_per_pixel <= 32;
  }
};

PixelLayout LayoutOf(const xcb_setup_t* setup, const xcb_screen_t* screen) {
  PixelLayout layout;
  layout.lsb_first = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats)) {
    if (formats.data->depth != screen->root_depth) continue;
    layout.bits_per_pixel = formats.data->bits_per_pixel;
    layout.scanline_pad = formats.data->scanline_pad;
  }
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem; xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals)) {
      if (visuals.data->visual_id != screen->root_visual) continue;
      layout.red_mask = visuals.data->red_mask;
      layout.green_mask = visuals.data->green_mask;
      layout.blue_mask = visuals.data->blue_mask;
    }
  }
  return layout;
}

class XScreenCapturer : public ScreenCapturer {
 public:
  explicit XScreenCapturer(std::unique_ptr<XConnection> connection)
      : m_x(std::move(connection)), m_layout(LayoutOf(m_x->setup(), m_x->screen())) {
    xcb_connection_t* c = m_x->get();
    m_shm = m_x->Has(&xcb_shm_id) && XReply<xcb_shm_query_version_reply_t>(m_x->Answer([&] {
                                       return xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr);
                                     })) != nullptr;
  }

  ~XScreenCapturer() override { ReleaseSegment(); }

  std::vector<ScreenHead> Heads() override {
    std::vector<ScreenHead> heads;
    if (Lost()) return heads;
    xcb_connection_t* c = m_x->get();
    if (m_x->Has(&xcb_xinerama_id)) {
      XReply<xcb_xinerama_is_active_reply_t> active(
          m_x->Answer([&] { return xcb_xinerama_is_active_reply(c, xcb_xinerama_is_active(c), nullptr); }));
      if (active && active->state) {
        XReply<xcb_xinerama_query_screens_reply_t> screens(
            m_x->Answer([&] { return xcb_xinerama_query_screens_reply(c, xcb_xinerama_query_screens(c), nullptr); }));
        if (screens && !XineramaHeads(screens.get(), heads)) return GiveUp();
      }
    }
    if (heads.empty() && m_x->Has(&xcb_randr_id)) {
      XReply<xcb_randr_query_version_reply_t> version(
          m_x->Answer([&] { return xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr); }));
      if (version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5))) {
        XReply<xcb_randr_get_monitors_reply_t> monitors(m_x->Answer(
            [&] { return xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, m_x->root(), 1), nullptr); }));
        if (monitors && !MonitorHeads(monitors.get(), heads)) return GiveUp();
      }
    }
    if (heads.empty()) {
      int width = 0, height = 0;
      if (RootSize(width, height)) heads.push_back({0, 0, width, height});
    }
    // A server that ended part way answered some requests and not others.
    if (Lost()) return {};
    return heads;
  }

  bool Capture(const ScreenHead& head, uint8_t* out) override {
    if (Lost() || !m_layout.Readable()) return false;
    int width = 0, height = 0;
    if (!RootSize(width, height)) return false;
    if (head.width <= 0 || head.height <= 0 || head.left < 0 || head.top < 0 || head.left + head.width > width ||
        head.top + head.height > height) {
      return false;
    }
    const uint8_t* pixels = Grab(head);
    if (!pixels) return false;
    Convert(pixels, m_layout.Stride(head.width), head.width, head.height, out);
    m_copy.reset();
    return true;
  }

  bool Lost() const override { return m_x->Lost(); }

  // Whether the connection was given up for a reply that did not fit.
  bool Misread() const { return m_misread; }

 private:
  // The heads of Xinerama's screens; false when the reply does not fit its
  // length.
  static bool XineramaHeads(const xcb_xinerama_query_screens_reply_t* reply, std::vector<ScreenHead>& heads) {
    BoundedWalk walk = BoundedWalk::OfReply(reply);
    walk.Take<xcb_xinerama_query_screens_reply_t>();
    const auto* screens = walk.Take<xcb_xinerama_screen_info_t>(reply->number);
    if (!screens) return false;
    for (uint32_t i = 0; i < reply->number; ++i) {
      heads.push_back({screens[i].x_org, screens[i].y_org, screens[i].width, screens[i].height});
    }
    return true;
  }

  // The heads of RandR's monitors, each followed by its outputs; false when
  // the reply does not fit its length.
  static bool MonitorHeads(const xcb_randr_get_monitors_reply_t* reply, std::vector<ScreenHead>& heads) {
    BoundedWalk walk = BoundedWalk::OfReply(reply);
    walk.Take<xcb_randr_get_monitors_reply_t>();
    for (uint32_t i = 0; i < reply->nMonitors; ++i) {
      const auto* monitor = walk.Take<xcb_randr_monitor_info_t>();
      if (!monitor || !walk.Skip(sizeof(xcb_randr_output_t), monitor->nOutput)) return false;
      heads.push_back({monitor->x, monitor->y, monitor->width, monitor->height});
    }
    return walk.ok();
  }

  // A reply that does not fit its length: the connection is given up, as a
  // server that ended is.
  std::vector<ScreenHead> GiveUp() {
    m_x->Drop();
    m_misread = true;
    return {};
  }

  bool RootSize(int& width, int& height) {
    xcb_connection_t* c = m_x->get();
    XReply<xcb_get_geometry_reply_t> geometry(
        m_x->Answer([&] { return xcb_get_geometry_reply(c, xcb_get_geometry(c, m_x->root()), nullptr); }));
    if (!geometry) return false;
    width = geometry->width;
    height = geometry->height;
    return true;
  }

  // The pixels of the head's rectangle, `Stride(head.width)` bytes a row:
  // the shared segment (kept) or a copy (held until the capture ends); null
  // when the server answered none (its end, or a refusal).
  const uint8_t* Grab(const ScreenHead& head) {
    xcb_connection_t* c = m_x->get();
    if (m_shm && (m_width != head.width || m_height != head.height)) {
      ReleaseSegment();
      if (!MakeSegment(head.width, head.height)) m_shm = false;  // copies from now on
    }
    if (m_shm) {
      XReply<xcb_shm_get_image_reply_t> image(m_x->Answer([&] {
        return xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, m_x->root(), static_cast<int16_t>(head.left), static_cast<int16_t>(head.top),
                              static_cast<uint16_t>(head.width), static_cast<uint16_t>(head.height), ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, m_segment, 0),
            nullptr);
      }));
      return image ? m_pixels : nullptr;
    }
    m_copy.reset(m_x->Answer([&] {
      return xcb_get_image_reply(
          c,
          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, m_x->root(), static_cast<int16_t>(head.left),
                        static_cast<int16_t>(head.top), static_cast<uint16_t>(head.width),
                        static_cast<uint16_t>(head.height), ~0u),
          nullptr);
    }));
    if (!m_copy) return nullptr;
    const size_t needed = m_layout.Stride(head.width) * static_cast<size_t>(head.height);
    if (static_cast<size_t>(xcb_get_image_data_length(m_copy.get())) < needed) return nullptr;
    return xcb_get_image_data(m_copy.get());
  }

  // A segment for a head of this size, attached by the server; false when
  // the server cannot reach it.
  bool MakeSegment(int width, int height) {
    xcb_connection_t* c = m_x->get();
    const size_t size = m_layout.Stride(width) * static_cast<size_t>(height);
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* address = shmat(id, nullptr, SHM_RDONLY);  // only the server writes it
    // Freed once both sides detach; marked before the server is asked, so
    // that no end of this process while it waits leaves the segment behind.
    shmctl(id, IPC_RMID, nullptr);
    if (address == reinterpret_cast<void*>(-1)) return false;
    const xcb_shm_seg_t segment = xcb_generate_id(c);
    XReply<xcb_generic_error_t> refused(m_x->Answer(
        [&] { return xcb_request_check(c, xcb_shm_attach_checked(c, segment, static_cast<uint32_t>(id), 0)); }));
    if (refused || Lost()) {
      shmdt(address);
      return false;
    }
    m_segment = segment;
    m_pixels = static_cast<const uint8_t*>(address);
    m_width = width;
    m_height = height;
    return true;
  }

  void ReleaseSegment() {
    if (!m_pixels) return;
    // A server that ended has let go of the segment with its life.
    if (!Lost()) {
      m_x->Answer([&] {
        xcb_shm_detach(m_x->get(), m_segment);
        return xcb_flush(m_x->get());
      });
    }
    shmdt(m_pixels);
    m_pixels = nullptr;
    m_width = m_height = 0;
  }

  // Rows reversed (bottom row first), pixels as (alpha, red, green, blue).
  void Convert(const uint8_t* pixels, size_t stride, int width, int height, uint8_t* out) const {
    const size_t out_row = static_cast<size_t>(width) * 4;
    const PixelLayout& l = m_layout;
    if (l.bits_per_pixel == 32 && l.red_mask == 0xFF0000 && l.green_mask == 0xFF00 && l.blue_mask == 0xFF &&
        l.lsb_first) {
      // Bytes B, G, R, X in memory: swapped to X, R, G, B, X set to opaque.
      for (int row = 0; row < height; ++row) {
        const uint8_t* src_row = pixels + stride * row;
        uint32_t* dst = reinterpret_cast<uint32_t*>(out + out_row * (height - 1 - row));
        for (int x = 0; x < width; ++x) {
          uint32_t value;
          std::memcpy(&value, src_row + 4 * static_cast<size_t>(x), 4);
          dst[x] = __builtin_bswap32(value) | 0xFFu;
        }
      }
      return;
    }
    int r_shift, r_bits, g_shift, g_bits, b_shift, b_bits;
    MaskShape(l.red_mask, r_shift, r_bits);
    MaskShape(l.green_mask, g_shift, g_bits);
    MaskShape(l.blue_mask, b_shift, b_bits);
    const int bytes = l.bits_per_pixel / 8;
    for (int row = 0; row < height; ++row) {
      const uint8_t* src = pixels + stride * row;
      uint8_t* dst = out + out_row * (height - 1 - row);
      for (int x = 0; x < width; ++x, src += bytes) {
        uint32_t pixel = 0;
        for (int i = 0; i < bytes; ++i) pixel = (pixel << 8) | src[l.lsb_first ? bytes - 1 - i : i];
        dst[4 * x] = 0xFF;
        dst[4 * x + 1] = Channel(pixel, r_shift, r_bits);
        dst[4 * x + 2] = Channel(pixel, g_shift, g_bits);
        dst[4 * x + 3] = Channel(pixel, b_shift, b_bits);
      }
    }
  }

  std::unique_ptr<XConnection> m_x;
  const PixelLayout m_layout;
  bool m_shm = false;
  // The shared segment of the last head's size, attached by the server.
  xcb_shm_seg_t m_segment = 0;
  const uint8_t* m_pixels = nullptr;
  int m_width = 0;
  int m_height = 0;
  XReply<xcb_get_image_reply_t> m_copy;  // a copy's reply, while it is read
  bool m_misread = false;
};

}  // namespace

std::unique_ptr<ScreenCapturer> OpenScreenCapturer(const std::string& display, DisplayError* error) {
  std::unique_ptr<XConnection> connection = XConnection::Open(display, error);
  if (!connection) return nullptr;
  const std::string name = connection->name();  // `display` may be empty: $DISPLAY
  auto capturer = std::make_unique<XScreenCapturer>(std::move(connection));
  // Its heads read once here: a server whose replies do not fit their
  // length, or that does not answer, is a display that cannot be opened (its
  // owner says so once an outage), not one that went away again each time
  // it is opened.
  capturer->Heads();
  if (capturer->Lost()) {
    if (error) {
      error->reason = capturer->Misread()
                          ? "the X server of display " + name + " sent a reply that does not fit its length"
                          : "display \"" + name + "\" was lost while it was opened";
    }
    return nullptr;
  }
  return capturer;
}

}  // namespace quorv::platform
