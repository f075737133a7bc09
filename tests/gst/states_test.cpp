// quilletsrc driven through GStreamer's API: state changes back to NULL from every state, many
// PLAYING <-> NULL cycles (built with the asan preset, the leak checker sees each cycle's
// camera, buffers and pool), settings changed while playing. The plugin is found through
// GST_PLUGIN_PATH.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <gst/gst.h>

namespace {

// A bound that only tells a hang from an answer.
constexpr GstClockTime hang = 120 * GST_SECOND;

struct pipeline_t {
    GstElement* pipeline = nullptr;
    GstElement* src = nullptr;
    std::atomic<int> buffers{0};
};

GstPadProbeReturn count_buffer(GstPad*, GstPadProbeInfo*, gpointer data)
{
    static_cast<pipeline_t*>(data)->buffers.fetch_add(1);
    return GST_PAD_PROBE_OK;
}

// quilletsrc ! fakesink, the source's buffers counted.
void make(pipeline_t* p, const char* camera, bool live)
{
    p->pipeline = gst_pipeline_new(nullptr);
    p->src = gst_element_factory_make("quilletsrc", nullptr);
    ASSERT_NE(p->src, nullptr) << "no quilletsrc (GST_PLUGIN_PATH?)";
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    ASSERT_NE(sink, nullptr);
    g_object_set(p->src, "camera", camera, "format", 0, "is-live", live ? TRUE : FALSE, nullptr);
    g_object_set(sink, "sync", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(p->pipeline), p->src, sink, nullptr);
    ASSERT_TRUE(gst_element_link(p->src, sink));
    GstPad* pad = gst_element_get_static_pad(p->src, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, p, nullptr);
    gst_object_unref(pad);
}

void destroy(pipeline_t* p)
{
    if (p->pipeline != nullptr) {
        EXPECT_EQ(gst_element_set_state(p->pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
        gst_object_unref(p->pipeline);
        p->pipeline = nullptr;
    }
}

// Changes the state and waits until it is reached; the error on the bus, if any, in *error.
bool reach(pipeline_t* p, GstState state, std::string* error)
{
    if (gst_element_set_state(p->pipeline, state) == GST_STATE_CHANGE_FAILURE) {
        GstBus* bus = gst_element_get_bus(p->pipeline);
        GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        if (m != nullptr) {
            GError* e = nullptr;
            gst_message_parse_error(m, &e, nullptr);
            *error = e->message;
            g_error_free(e);
            gst_message_unref(m);
        }
        gst_object_unref(bus);
        return false;
    }
    GstState now = GST_STATE_VOID_PENDING;
    return gst_element_get_state(p->pipeline, &now, nullptr, hang) != GST_STATE_CHANGE_FAILURE &&
           now == state;
}

// Polls until the source has pushed more than n buffers since; false after the bound.
bool buffers_flow(pipeline_t* p, int n)
{
    const int from = p->buffers.load();
    const gint64 until = g_get_monotonic_time() + static_cast<gint64>(hang / 1000);
    while (p->buffers.load() <= from + n) {
        if (g_get_monotonic_time() > until) {
            return false;
        }
        g_usleep(1000);
    }
    return true;
}

TEST(StateChanges, BackToNullFromEveryState)
{
    for (bool live : {true, false}) {
        for (GstState state : {GST_STATE_READY, GST_STATE_PAUSED, GST_STATE_PLAYING}) {
            SCOPED_TRACE(std::string(live ? "live, " : "not live, ") +
                         gst_element_state_get_name(state));
            pipeline_t p;
            make(&p, "sim-fast", live);
            std::string error;
            EXPECT_TRUE(reach(&p, state, &error)) << error;
            if (state == GST_STATE_PLAYING) {
                EXPECT_TRUE(buffers_flow(&p, 3));
            }
            destroy(&p);
        }
    }
}

TEST(StateChanges, FiftyCyclesOfPlayingAndNull)
{
    pipeline_t p;
    make(&p, "sim-fast", true);
    for (int cycle = 0; cycle < 50; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        std::string error;
        ASSERT_TRUE(reach(&p, GST_STATE_PLAYING, &error)) << error;
        ASSERT_TRUE(buffers_flow(&p, 2));
        ASSERT_TRUE(reach(&p, GST_STATE_NULL, &error)) << error;
    }
    destroy(&p);
}

TEST(StateChanges, PausedAndPlayingAgainStreamsOn)
{
    pipeline_t p;
    make(&p, "sim", true);
    std::string error;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(reach(&p, GST_STATE_PLAYING, &error)) << error;
        ASSERT_TRUE(buffers_flow(&p, 2));
        ASSERT_TRUE(reach(&p, GST_STATE_PAUSED, &error)) << error;
    }
    destroy(&p);
}

TEST(StateChanges, ACameraThatCannotOpenFailsTheChangeAndLeavesNullReachable)
{
    pipeline_t p;
    make(&p, "replay:/nonexistent/none.mkv", true);
    std::string error;
    EXPECT_FALSE(reach(&p, GST_STATE_PLAYING, &error));
    EXPECT_NE(error.find("could not open the camera"), std::string::npos) << error;
    destroy(&p);
}

TEST(Settings, ChangedWhilePlayingTakeOrAreRefusedOnTheBus)
{
    pipeline_t p;
    make(&p, "sim-fast", true);
    std::string error;
    ASSERT_TRUE(reach(&p, GST_STATE_PLAYING, &error)) << error;
    g_object_set(p.src, "settings", "{\"emissivity\":0.9}", nullptr);
    gchar* now = nullptr;
    g_object_get(p.src, "settings", &now, nullptr);
    EXPECT_NE(std::string(now).find("\"emissivity\":0.9"), std::string::npos) << now;
    g_free(now);

    // refused: the settings in force stay, a warning says why, and the frames flow on
    g_object_set(p.src, "settings", "{\"emissivity\":7}", nullptr);
    g_object_get(p.src, "settings", &now, nullptr);
    EXPECT_NE(std::string(now).find("\"emissivity\":0.9"), std::string::npos) << now;
    g_free(now);
    GstBus* bus = gst_element_get_bus(p.pipeline);
    GstMessage* m = gst_bus_timed_pop_filtered(bus, hang, GST_MESSAGE_WARNING);
    ASSERT_NE(m, nullptr);
    GError* e = nullptr;
    gst_message_parse_warning(m, &e, nullptr);
    EXPECT_NE(std::string(e->message).find("emissivity 7 is outside"), std::string::npos)
        << e->message;
    g_error_free(e);
    gst_message_unref(m);
    gst_object_unref(bus);
    EXPECT_TRUE(buffers_flow(&p, 2));
    destroy(&p);
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // GStreamer's own caches go, so that the leak checker sees only what was left behind
    gst_deinit();
    return status;
}
