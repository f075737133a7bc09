#include "sim_scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

// The noise table is longer than a frame by this many entries, and each frame starts reading
// it at its own offset below this, so that successive frames get different noise for the
// price of one table.
const uint32_t noise_span = 65536;

// Frames of one walk of the figure there and back.
const uint64_t figure_period = 400;

// The grey mapping: 14.625 levels a raw value from grey_raw_low (0 °C) on, up to grey_raw_span
// values above it (70 °C), which is grey level 16380.
const uint16_t grey_raw_low = 4370;  // (0 + 273.15) x 16
const uint16_t grey_raw_span = 1120; // (70 + 273.15) x 16 - grey_raw_low

const uint16_t pattern_raw_base = 4000;
const uint32_t pattern_raw_step = 100; // between the patterns of two cameras
const uint16_t pattern_dark = 0;
const uint16_t pattern_bright = 16383;

// The scene's fixed seed: every run shows the same room and the same noise.
const uint64_t noise_seed = 0x5157494c4c455431ull;

// In 16-bit steps only (d x 14 + d x 5 / 8, nothing above 16380), so that the mapping of a
// whole frame runs as wide vector code.
inline uint16_t grey_of(uint16_t raw)
{
    uint16_t above = raw > grey_raw_low ? static_cast<uint16_t>(raw - grey_raw_low) : 0;
    above = std::min<uint16_t>(above, grey_raw_span);
    return static_cast<uint16_t>(above * 14 + ((above * 5) >> 3));
}

uint64_t splitmix64(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

bool inside(double u, double v, double u0, double u1, double v0, double v1)
{
    return u >= u0 && u < u1 && v >= v0 && v < v1;
}

// The room behind the figure, in degrees Celsius, at (u, v): u across and v down, both 0 to 1.
// Sets *front when the point belongs to furniture that stands in front of the figure.
double room_celsius(double u, double v, double aspect, bool* front)
{
    *front = false;
    // Walls warm towards the ceiling; the floor is a little cooler.
    double t = v < 0.80 ? 22.0 - 1.6 * v : 19.6 - 3.0 * (v - 0.80);

    // The window: a cold pane in a frame, and the cold air that falls from it.
    const double wu0 = 0.07, wu1 = 0.33, wv0 = 0.10, wv1 = 0.50;
    if (inside(u, v, wu0, wu1, wv0, wv1)) {
        bool frame_bar = u < wu0 + 0.012 || u >= wu1 - 0.012 || v < wv0 + 0.016 || v >= wv1 - 0.016;
        t = frame_bar ? 14.0 : 7.6 + 1.0 * (v - wv0) / (wv1 - wv0);
    } else if (inside(u, v, wu0, wu1, wv1, wv1 + 0.08)) {
        t -= 2.0 * (1.0 - (v - wv1) / 0.08);
    }

    // A kettle on a desk, in front: its body near 60 °C, warming the wall around it.
    const double ku0 = 0.74, ku1 = 0.86, kv0 = 0.57, kv1 = 0.74;
    if (inside(u, v, ku0, ku1, kv0, kv1)) {
        *front = true;
        double du = (u - (ku0 + ku1) / 2) / ((ku1 - ku0) / 2);
        double dv = (v - (kv0 + kv1) / 2) / ((kv1 - kv0) / 2);
        double r = std::max(std::fabs(du), std::fabs(dv));
        return 60.0 - 5.0 * r * r;
    }
    if (inside(u, v, ku1, ku1 + 0.03, 0.60, 0.68)) {
        *front = true; // the handle
        return 45.0;
    }
    if (inside(u, v, 0.60, 0.98, 0.74, 0.78)) {
        *front = true; // the desk top
        return 22.5;
    }
    if (inside(u, v, 0.61, 0.63, 0.78, 0.96) || inside(u, v, 0.95, 0.97, 0.78, 0.96)) {
        *front = true; // its legs
        return 21.0;
    }
    // Distance outside the kettle's body, measured in the picture's height.
    double gu = std::max({ku0 - u, 0.0, u - ku1}) * aspect;
    double gv = std::max({kv0 - v, 0.0, v - kv1});
    double gap = std::sqrt(gu * gu + gv * gv);
    return t + 8.0 * std::exp(-(gap / 0.03) * (gap / 0.03));
}

// The figure in degrees Celsius at (u, v), u across from its middle and v down from the top of
// its head, both in figure heights; NAN where the figure is not.
double figure_celsius(double u, double v)
{
    double au = std::fabs(u);
    double hu = u / 0.065, hv = (v - 0.09) / 0.085;
    double head = hu * hu + hv * hv;
    if (head <= 1.0) {
        return v < 0.03 ? 29.5 : 34.3 - 1.0 * head; // hair, then the face
    }
    if (au <= 0.03 && v >= 0.16 && v < 0.20) {
        return 33.5; // neck
    }
    if (v >= 0.20 && v < 0.56 && au <= 0.12) {
        return 31.0 - 1.5 * au / 0.12; // clothed body, cooler at its sides
    }
    if (au > 0.12 && au <= 0.17 && v >= 0.21 && v < 0.52) {
        return 30.5; // sleeves
    }
    if (au > 0.125 && au <= 0.17 && v >= 0.52 && v < 0.60) {
        return 33.0; // hands
    }
    if (au >= 0.015 && au <= 0.10 && v >= 0.56 && v <= 1.0) {
        return 28.5; // legs
    }
    return NAN;
}

void prepare_room(sim_scene_t* scene)
{
    const uint32_t w = scene->width;
    const uint32_t rows = scene->temperature_rows;
    const double aspect = static_cast<double>(w) / rows;
    scene->background.resize(static_cast<size_t>(w) * rows);
    scene->foreground.resize(static_cast<size_t>(w) * rows);
    for (uint32_t y = 0; y < rows; y++) {
        for (uint32_t x = 0; x < w; x++) {
            bool front = false;
            double c = room_celsius((x + 0.5) / w, (y + 0.5) / rows, aspect, &front);
            size_t i = static_cast<size_t>(y) * w + x;
            scene->background[i] = sim_raw_from_celsius(c);
            scene->foreground[i] = front ? 1 : 0;
        }
    }

    // The figure stands with its feet near the floor's front edge.
    uint32_t figure_rows = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(0.70 * rows)));
    uint32_t figure_width = static_cast<uint32_t>(std::ceil(0.36 * figure_rows)) + 2;
    uint32_t feet = static_cast<uint32_t>(0.96 * rows);
    scene->figure_rows = figure_rows;
    scene->figure_width = figure_width;
    scene->figure_top = feet > figure_rows ? feet - figure_rows : 0;
    scene->figure.assign(static_cast<size_t>(figure_rows) * figure_width, 0);
    for (uint32_t r = 0; r < figure_rows; r++) {
        for (uint32_t c = 0; c < figure_width; c++) {
            double u = (c + 0.5 - figure_width / 2.0) / figure_rows;
            double v = (r + 0.5) / figure_rows;
            double t = figure_celsius(u, v);
            if (!std::isnan(t)) {
                scene->figure[static_cast<size_t>(r) * figure_width + c] = sim_raw_from_celsius(t);
            }
        }
    }

    // Sensor noise of about 0.1 K: the sum of two draws from {-1, 0, 1} sixteenths of a kelvin
    // gives -2 to 2, most often 0, from a fast generator with a fixed seed.
    scene->noise.resize(static_cast<size_t>(w) * rows + noise_span);
    uint64_t state = scene->variant == 0 ? noise_seed : splitmix64(noise_seed + scene->variant);
    for (int8_t& n : scene->noise) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        uint64_t r = state * 0x2545f4914f6cdd1dull;
        n = static_cast<int8_t>(static_cast<int>((r >> 32) % 3) +
                                static_cast<int>((r & 0xffffffffu) % 3) - 2);
    }
}

// The two passes over every pixel: nearly all of a frame's cost. Their pointers never overlap,
// and they run in blocks of a fixed length, which lets the compiler turn each block into
// vector code even at its most cautious.
const size_t pass_block = 64;

void add_noise(uint16_t* __restrict out, const uint16_t* __restrict background,
               const int8_t* __restrict noise, size_t n)
{
    size_t i = 0;
    for (; i + pass_block <= n; i += pass_block) {
        for (size_t j = i; j < i + pass_block; j++) {
            out[j] = static_cast<uint16_t>(background[j] + noise[j]);
        }
    }
    for (; i < n; i++) {
        out[i] = static_cast<uint16_t>(background[i] + noise[i]);
    }
}

void map_grey(uint16_t* __restrict out, const uint16_t* __restrict raw, size_t n)
{
    size_t i = 0;
    for (; i + pass_block <= n; i += pass_block) {
        for (size_t j = i; j < i + pass_block; j++) {
            out[j] = grey_of(raw[j]);
        }
    }
    for (; i < n; i++) {
        out[i] = grey_of(raw[i]);
    }
}

void paste_figure_row(uint16_t* __restrict out, const uint16_t* __restrict figure,
                      const uint8_t* __restrict front, const int8_t* __restrict noise, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const bool shown = figure[i] != 0 && front[i] == 0;
        out[i] = shown ? static_cast<uint16_t>(figure[i] + noise[i]) : out[i];
    }
}

void render_room(const sim_scene_t* scene, uint64_t index, uint16_t* frame)
{
    const uint32_t w = scene->width;
    const size_t pixels = static_cast<size_t>(w) * scene->temperature_rows;
    uint16_t* temperature = frame + static_cast<size_t>(scene->picture_rows) * w;
    const uint16_t* background = scene->background.data();
    const int8_t* noise = scene->noise.data() + (splitmix64(index) & (noise_span - 1));
    add_noise(temperature, background, noise, pixels);

    // The figure's columns that fall inside the frame; its clear pixels and the furniture in
    // front keep what the room shows there.
    const int64_t left = sim_scene_figure_left(scene, index);
    const int64_t first = std::max<int64_t>(0, -left);
    const int64_t end = std::min<int64_t>(scene->figure_width, static_cast<int64_t>(w) - left);
    for (uint32_t r = 0; r < scene->figure_rows && first < end; r++) {
        const size_t y = scene->figure_top + r;
        if (y >= scene->temperature_rows) {
            break;
        }
        const size_t row = y * w + static_cast<size_t>(left + first);
        paste_figure_row(temperature + row, scene->figure.data() + r * scene->figure_width + first,
                         scene->foreground.data() + row, noise + row,
                         static_cast<size_t>(end - first));
    }

    // The picture half shows the first rows of the same scene; an odd last row has no picture.
    map_grey(frame, temperature, static_cast<size_t>(w) * scene->picture_rows);
}

// Fills rows x width samples at out with copies of its first row, which must be written.
void repeat_first_row(uint16_t* out, uint32_t width, uint32_t rows)
{
    for (uint32_t y = 1; y < rows; y++) {
        std::memcpy(out + static_cast<size_t>(y) * width, out, width * sizeof *out);
    }
}

// Row by row, with the library's copy doing the bulk: a plain fill of 16-bit values is not
// turned into vector code at every optimisation level.
void render_pattern(const sim_scene_t* scene, uint64_t index, uint16_t* frame)
{
    const uint32_t w = scene->width;
    const uint16_t raw =
        static_cast<uint16_t>(pattern_raw_base + pattern_raw_step * scene->variant + index % 1000);
    uint16_t* temperature = frame + static_cast<size_t>(scene->picture_rows) * w;
    std::fill_n(temperature, w, raw);
    repeat_first_row(temperature, w, scene->temperature_rows);
    if (scene->picture_rows == 0) {
        return;
    }
    const bool even = index % 2 == 0;
    const uint32_t half = w / 2;
    std::fill_n(frame, half, even ? pattern_dark : pattern_bright);
    std::fill_n(frame + half, w - half, even ? pattern_bright : pattern_dark);
    repeat_first_row(frame, w, scene->picture_rows);
}

} // namespace

uint16_t sim_raw_from_celsius(double celsius)
{
    double raw = std::lround((celsius + 273.15) * 16.0);
    return static_cast<uint16_t>(std::clamp(raw, 0.0, 65535.0));
}

uint16_t sim_grey_from_raw(uint16_t raw)
{
    return grey_of(raw);
}

int sim_scene_prepare(sim_scene_t* scene, sim_scene_kind_t kind, uint32_t width, uint32_t height)
{
    return sim_scene_prepare_variant(scene, kind, 0, width, height);
}

int sim_scene_prepare_variant(sim_scene_t* scene, sim_scene_kind_t kind, uint32_t variant,
                              uint32_t width, uint32_t height)
{
    sim_scene_free(scene);
    if (width == 0 || height == 0) {
        return IRUVC_ERR_PARAM;
    }
    scene->kind = kind;
    scene->variant = variant;
    scene->width = width;
    scene->picture_rows = height / 2;
    scene->temperature_rows = height - height / 2;
    if (kind == SIM_SCENE_ROOM) {
        try {
            prepare_room(scene);
        } catch (const std::bad_alloc&) {
            sim_scene_free(scene);
            return IRUVC_ERR_PARAM;
        }
    }
    return 0;
}

void sim_scene_render(const sim_scene_t* scene, uint64_t index, uint16_t* frame)
{
    if (scene->kind == SIM_SCENE_ROOM) {
        render_room(scene, index, frame);
    } else {
        render_pattern(scene, index, frame);
    }
}

int sim_scene_figure_left(const sim_scene_t* scene, uint64_t index)
{
    const int64_t travel =
        static_cast<int64_t>(scene->width) - static_cast<int64_t>(scene->figure_width);
    if (travel <= 0) {
        return static_cast<int>(travel / 2);
    }
    const int64_t half = static_cast<int64_t>(figure_period / 2);
    int64_t phase = static_cast<int64_t>(index % figure_period);
    int64_t there = phase < half ? phase : 2 * half - phase;
    return static_cast<int>(travel * there / half);
}

void sim_scene_free(sim_scene_t* scene)
{
    scene->background = std::vector<uint16_t>();
    scene->foreground = std::vector<uint8_t>();
    scene->figure = std::vector<uint16_t>();
    scene->noise = std::vector<int8_t>();
    scene->width = 0;
    scene->picture_rows = 0;
    scene->temperature_rows = 0;
    scene->figure_width = 0;
    scene->figure_rows = 0;
    scene->figure_top = 0;
}
