/*
 * Builds its two pipelines from text descriptions through one helper, then drives them in
 * different ways. The sender keeps its caller blocked on the pipeline's bus until an error or the
 * end of the stream. The receiver's constructor returns once its pipeline has been told to play,
 * and from then on a callback on a GStreamer thread pulls, maps and counts each picture and lends
 * it to the caller's function. Setup errors are thrown through give_up; later receiver errors wait
 * on the bus until failure() takes them off.
 */
#include "floor_pipeline.hpp"

#include "failure.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstdio>

namespace tovanel::bench {

namespace {

// The host's encoder settings, as far as openh264enc exposes them; its frame rate comes from the
// capture's 20 pictures a second.
constexpr const char* ENCODER =
    "openh264enc usage-type=screen rate-control=bitrate bitrate=2500000 max-bitrate=2500000 "
    "gop-size=0 multi-thread=0 qp-min=0 qp-max=51 enable-frame-skip=true enable-denoise=false "
    "scene-change-detection=true adaptive-quantization=true background-detection=true "
    "complexity=medium slice-mode=n-slices num-slices=1 deblocking=on";

// The peer connection's H.264 packetiser settings.
constexpr const char* PAYLOADER = "rtph264pay pt=102 mtu=1200 config-interval=-1 aggregate-mode=zero-latency";

// A description can yield an error and a partly built pipeline together, so the error decides, not
// the pointer, and a partial pipeline is released here.
GstElement* launch(const std::string& description) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (error != nullptr) {
    // Copied before the error is freed, since give_up throws and nothing after it would run.
    const std::string text = error->message;
    g_error_free(error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    give_up("floor pipeline: " + text);
  }
  return pipeline;
}

// Parsing hands out copies that must be freed here; the message itself stays the caller's. g_free
// accepts null, g_error_free does not, hence the one check.
std::string error_text(GstMessage* message) {
  GError* error = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  std::string text = error != nullptr ? error->message : "unknown error";
  if (debug != nullptr) text += std::string(" (") + debug + ")";
  if (error != nullptr) g_error_free(error);
  g_free(debug);
  return text;
}

}  // namespace

int run_floor_sender(const std::string& display, int port) {
  gst_init(nullptr, nullptr);
  // The capture as the host's is now: the whole screen grabbed at a fixed 20 per second, with
  // the pointer drawn in.
  GstElement* pipeline = launch("ximagesrc display-name=" + display +
                                " use-damage=false show-pointer=true ! video/x-raw,framerate=20/1 "
                                "! videoconvert ! video/x-raw,format=I420 ! " +
                                std::string(ENCODER) + " ! " + PAYLOADER + " ! udpsink host=127.0.0.1 port=" +
                                std::to_string(port) + " sync=false async=false");
  // Starting may still be under way when this returns; an error that comes up later arrives on the
  // bus below.
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    std::fprintf(stderr, "the floor sender did not start\n");
    return 1;
  }
  // Flushed at once, because output to a pipe is buffered and a waiting reader would see nothing
  // while this process blocks below.
  std::printf("SENDING\n");
  std::fflush(stdout);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                                   GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
  std::fprintf(
      stderr, "the floor sender stopped: %s\n",
      GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR ? error_text(message).c_str() : "end of stream");
  return 1;
}

// `shown_` is in place before the pipeline exists, as the callback may run before this constructor
// returns. Bare RTP over UDP does not describe itself, so the caps spell it out; payload 102 has
// to match the packetiser's pt.
FloorReceiver::FloorReceiver(int port, std::function<void(const Picture&)> shown) : shown_(std::move(shown)) {
  gst_init(nullptr, nullptr);
  // A large socket buffer: a lost packet of the one key frame would leave nothing to decode.
  pipeline_ =
      launch("udpsrc address=127.0.0.1 port=" + std::to_string(port) +
             " buffer-size=8388608 caps=\"application/x-rtp,media=video,clock-rate=90000,"
             "encoding-name=H264,payload=102\" ! rtph264depay ! h264parse ! openh264dec ! videoconvert "
             "! video/x-raw,format=RGBA ! appsink name=pictures sync=false max-buffers=1 drop=true");
  // This lookup adds a reference, given back below; the pipeline keeps the sink alive.
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "pictures");
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = [](GstAppSink* s, gpointer self) {
    return static_cast<GstFlowReturn>(on_sample(s, self));
  };
  // Set before playing, so that no early picture is missed. The sink copies the struct but keeps
  // `this` as a plain pointer, so the object must stay where it is.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
  gst_object_unref(sink);
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    give_up("the floor receiver did not start");
}

FloorReceiver::~FloorReceiver() {
  // Going to NULL waits for the streaming threads, so no callback is using the members when they
  // are destroyed. For the same reason the destructor must not run inside `shown`.
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  gst_object_unref(pipeline_);
}

int FloorReceiver::on_sample(void* sink, void* self) {
  auto& receiver = *static_cast<FloorReceiver*>(self);
  GstSample* sample = gst_app_sink_pull_sample(static_cast<GstAppSink*>(sink));
  // No sample means that the sink has stopped or reached the end of the stream.
  if (sample == nullptr) return GST_FLOW_EOS;
  GstVideoInfo info;
  GstMapInfo map;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
      gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    receiver.pictures_.fetch_add(1);
    // The pixels are borrowed from the mapped buffer and are gone after the unmap below, so
    // `shown` must copy what it wants to keep.
    receiver.shown_(Picture{map.data, static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(&info)),
                            static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&info)),
                            static_cast<std::size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0))});
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// Never waits. The error is taken off the bus, so a later call does not give the same one again.
std::optional<std::string> FloorReceiver::failure() const {
  GstBus* bus = gst_element_get_bus(pipeline_);
  GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  gst_object_unref(bus);
  if (message == nullptr) return std::nullopt;
  std::string text = error_text(message);
  gst_message_unref(message);
  return text;
}

}  // namespace tovanel::bench
