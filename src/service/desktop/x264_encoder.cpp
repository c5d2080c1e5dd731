/*
 * Encodes screen bitmaps into H.264 with libx264, one access unit per Transfer call. Transfer
 * opens the codec on first use through OpenCodec, which sizes it from the input description's even
 * part and fills x264's parameters with FillParams. RGB2YUV then converts the bitmap into the
 * codec's own I420 picture, x264 encodes it, and the NAL payloads are copied behind a packed frame
 * head into a buffer from the caller's allocator. Reset drops the Codec, so the next Transfer
 * reopens it and the frame numbers start again at 0.
 */
#include "service/desktop/x264_encoder.h"

#include <atomic>
#include <cstring>

#include <x264.h>

#include "core/base/tick.h"
#include "service/desktop/rgb_to_i420.h"
#include "service/wire_constants.h"

namespace quorv {
namespace {

// Starts at the low 32 bits of the millisecond clock when the program starts;
// every encoder construction adds one.
std::atomic<uint32_t> g_encoderCounter{static_cast<uint32_t>(gettickcount())};

// Used as i_slice_max_size, so x264 cuts each picture into slices whose NAL units stay within this
// many bytes.
constexpr int kSliceMaxBytes = 1500;
constexpr int kKeyintMin = 30;
// Set after the baseline profile is applied; x264 counts levels times ten, so 30 is level 3.0.
constexpr int kLevelIdc = 30;

#pragma pack(push, 1)
// Packed so that memcpy writes exactly the 20 wire bytes, 4 * 4 + 2 + 1 + 1, with no padding, in
// host byte order.
struct FrameHead {
  uint32_t counter;
  uint32_t width;
  uint32_t height;
  uint32_t bits_pixel;
  uint16_t frame;
  uint8_t key;
  uint8_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(FrameHead) == kFrameHeadSize, "20-byte frame head");

}  // namespace

// OpenCodec calls x264_picture_init before anything can fail, so this destructor cleans either an
// allocated or an initialised picture on every path.
struct X264Encoder::Codec {
  x264_param_t param;
  x264_t* handle = nullptr;
  x264_picture_t picture;  // allocated for the encoded size while the codec is open
  int width = 0;           // encoded (even) size
  int height = 0;

  ~Codec() {
    if (handle) x264_encoder_close(handle);
    x264_picture_clean(&picture);
  }
};

// Every construction moves the shared counter, so a frame head carries the count after the latest
// construction of any encoder, not this one's own.
X264Encoder::X264Encoder(bool) { g_encoderCounter.fetch_add(1, std::memory_order_relaxed); }

X264Encoder::~X264Encoder() = default;

uint32_t X264Encoder::Counter() { return g_encoderCounter.load(std::memory_order_relaxed); }

// Only stored: an open codec keeps its old rate until Reset and the next OpenCodec.
void X264Encoder::SetFPS(unsigned char fps, unsigned int bitrate) {
  m_fpsNum = fps;
  m_bitrate = bitrate;
}

void X264Encoder::Reset() { m_codec.reset(); }

unsigned int X264Encoder::GetOutputType() { return kFrameOutputType; }

bool X264Encoder::FillParams(x264_param_t* param, int width, int height, unsigned int fps, unsigned int bitrate) {
  std::memset(param, 0, sizeof(*param));
  if (x264_param_default_preset(param, "ultrafast", "zerolatency") < 0) return false;
  param->i_threads = 1;
  param->b_sliced_threads = 0;
  param->i_width = width;
  param->i_height = height;
  param->i_fps_num = fps;
  param->i_fps_den = 1;
  param->i_slice_max_size = kSliceMaxBytes;
  param->b_deblocking_filter = 0;
  // With no forced key interval, intra refresh (below) spreads intra blocks over frames instead of
  // sending whole key frames.
  param->i_keyint_max = X264_KEYINT_MAX_INFINITE;
  param->i_keyint_min = kKeyintMin;
  param->b_intra_refresh = 1;
  param->i_frame_reference = 1;
  param->b_open_gop = 1;
  param->b_interlaced = 0;
  param->rc.i_rc_method = X264_RC_CRF;
  param->rc.i_bitrate = static_cast<int>(bitrate);
  param->rc.f_rf_constant = 30.0f;
  param->rc.f_rf_constant_max = 50.0f;
  param->rc.i_qp_min = 10;
  param->rc.i_qp_max = 69;
  param->rc.i_qp_step = 4;
  param->rc.f_ip_factor = 1.4f;
  param->rc.i_aq_mode = X264_AQ_VARIANCE;
  param->rc.f_aq_strength = 1.0f;
  param->rc.b_mb_tree = 0;
  param->rc.f_qcompress = 0.6f;
  param->analyse.b_transform_8x8 = 1;
  param->analyse.i_me_method = X264_ME_HEX;
  param->analyse.i_me_range = 16;
  param->analyse.i_subpel_refine = 1;
  param->analyse.b_mixed_references = 0;
  param->analyse.b_fast_pskip = 1;
  param->analyse.b_dct_decimate = 1;
  param->analyse.f_psy_rd = 1.0f;
  param->analyse.f_psy_trellis = 0.0f;
  param->b_repeat_headers = 1;
  param->b_annexb = 1;
  if (x264_param_apply_profile(param, "baseline") < 0) return false;
  param->i_level_idc = kLevelIdc;
  return true;
}

bool X264Encoder::OpenCodec() {
  // An open codec is kept even if the description has changed size since; RGB2YUV rejects the
  // mismatched bitmap instead.
  if (m_codec) return true;
  ITransInfo* info = GetInputInfo();
  if (!info) return false;
  auto codec = std::make_unique<Codec>();
  x264_picture_init(&codec->picture);
  codec->width = EvenSize(info->Width());
  codec->height = EvenSize(info->Height());
  // A 1365x767 description opens a 1364x766 codec; any size below 2 fails. On failure the
  // unique_ptr frees the partial Codec and m_codec stays null.
  if (codec->width < 2 || codec->height < 2 ||
      !FillParams(&codec->param, codec->width, codec->height, m_fpsNum, m_bitrate) ||
      x264_picture_alloc(&codec->picture, X264_CSP_I420, codec->width, codec->height) < 0) {
    m_error = "x264_encoder_open failed";
    return false;
  }
  codec->handle = x264_encoder_open(&codec->param);
  if (!codec->handle) {
    m_error = "x264_encoder_open failed";
    return false;
  }
  m_frame = 0;
  m_codec = std::move(codec);
  return true;
}

bool X264Encoder::RGB2YUV(const IBuffer* input) {
  ITransInfo* info = GetInputInfo();
  if (!m_codec || !info || !input) return false;
  // The encoder opened for another size would be fed a bitmap it does not fit.
  if (EvenSize(info->Width()) != m_codec->width || EvenSize(info->Height()) != m_codec->height) return false;
  IBuffer* in = const_cast<IBuffer*>(input);  // read only; IBuffer's getters are not const
  x264_image_t& img = m_codec->picture.img;
  I420Planes planes;
  planes.y = img.plane[0];
  planes.u = img.plane[1];
  planes.v = img.plane[2];
  planes.y_stride = img.i_stride[0];
  planes.u_stride = img.i_stride[1];
  planes.v_stride = img.i_stride[2];
  return ConvertToI420(reinterpret_cast<const uint8_t*>(in->GetPointer()), in->GetSize(), info->Width(), info->Height(),
                       info->BitsPixel(), planes);
}

bool X264Encoder::Transfer(const IBuffer* input, IBuffer** output, IMemAlloctor* allocator) {
  // Cleared first so that every false return below leaves *output null.
  if (output) *output = nullptr;
  if (!input || !output) return false;
  ITransInfo* info = GetInputInfo();
  if (!info || !allocator || !OpenCodec()) return false;
  if (!RGB2YUV(input)) {
    m_error = "rgb to yuv failed.";
    return false;
  }

  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t picture_out;
  x264_picture_init(&picture_out);
  // A return of 0 with no NAL units still yields a frame, then the head alone.
  const int bytes = x264_encoder_encode(m_codec->handle, &nals, &count, &m_codec->picture, &picture_out);
  if (bytes < 0) {
    m_error = "x264_encoder_encode failed";
    return false;
  }

  uint64_t payload = 0;
  // Summed in 64 bits so that the size check below cannot wrap.
  for (int i = 0; i < count; ++i) payload += static_cast<uint32_t>(nals[i].i_payload);
  CRefObj<IBuffer> frame = allocator->GetFreeBuffer(static_cast<unsigned long>(kFrameHeadSize + payload));
  // The allocator may hand back a buffer of another size, so its capacity is checked against what
  // is about to be written.
  if (!frame || frame->GetBufferSize() < kFrameHeadSize + payload) {
    m_error = "x264_encoder_encode failed";
    return false;
  }
  FrameHead head{};
  head.counter = Counter();
  head.width = static_cast<uint32_t>(info->Width());
  head.height = static_cast<uint32_t>(info->Height());
  head.bits_pixel = static_cast<uint32_t>(info->BitsPixel());
  // A uint16_t: after 65535 frames it wraps to 0.
  head.frame = m_frame;
  head.key = picture_out.b_keyframe ? 1 : 0;
  char* out = frame->GetPointer();
  std::memcpy(out, &head, sizeof(head));
  size_t at = sizeof(head);
  for (int i = 0; i < count; ++i) {
    std::memcpy(out + at, nals[i].p_payload, static_cast<size_t>(nals[i].i_payload));
    at += static_cast<size_t>(nals[i].i_payload);
  }
  frame->SetSize(static_cast<unsigned long>(at));
  ++m_frame;
  *output = frame.Detach();
  return true;
}

}  // namespace quorv
