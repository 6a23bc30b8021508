// Frames drawn side by side on several contexts, handed on one by one in order.
// Once its scene time is known a frame depends on nothing else, so only the
// delivery has to wait its turn.
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "common/drawing.hpp"
#include "offscreen/offscreen.hpp"
#include "common/failure.hpp"
#include "common/interrupt.hpp"
#include "common/png.hpp"

namespace common {
namespace {

struct Queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Frame> slots;         // frame n waits in slot n % slots.size()
  std::vector<std::vector<std::uint8_t>> spare_pixels;  // delivered frames' buffers
  std::int64_t next_to_draw = 0;
  std::int64_t next_to_deliver = 0;
  bool stopping = false;
  std::exception_ptr failure;       // the first worker's failure
};

// Bytes held per context side by side: its colour and depth buffers in GL for each pixel
// drawn, and two frames of output pixels waiting their turn, each with room for its PNG.
constexpr std::int64_t gl_bytes_per_drawn_pixel = 4 + 4;
constexpr std::int64_t bytes_per_output_pixel = 2 * (4 + 3);
// What all the contexts' pixels may take together, so a capture at the largest scale fits
// in a small machine's memory beside the rest of the process.
constexpr std::int64_t pixel_memory_budget = std::int64_t{1} << 30;

void draw_worker(Queue& q, std::int64_t first, offscreen::Context& context,
                 const std::vector<float>& scene_times, bool want_png) {
  const auto frame_count = static_cast<std::int64_t>(scene_times.size());
  const std::size_t frame_bytes = static_cast<std::size_t>(context.width()) *
                                  static_cast<std::size_t>(context.height()) * 4;
  try {
    context.make_current();
    for (;;) {
      std::int64_t n = 0;
      {
        std::unique_lock lock(q.mutex);
        if (q.stopping || q.next_to_draw >= frame_count) break;
        n = q.next_to_draw++;
        // Stay a bounded distance ahead of delivery, so memory stays bounded too.
        while (!q.stopping && interruption() == 0 &&
               n >= q.next_to_deliver + static_cast<std::int64_t>(q.slots.size())) {
          q.changed.wait_for(lock, poll_interval);
        }
        if (q.stopping || interruption() != 0) break;
      }
      Frame frame;
      frame.index = first + n;
      {
        std::lock_guard lock(q.mutex);
        if (!q.spare_pixels.empty()) {
          frame.rgba = std::move(q.spare_pixels.back());
          q.spare_pixels.pop_back();
        }
      }
      frame.rgba.resize(frame_bytes);
      context.draw(scene_times[static_cast<std::size_t>(n)], frame.rgba.data());
      if (want_png) frame.png = encode_png(frame.rgba.data(), context.width(), context.height());
      {
        std::lock_guard lock(q.mutex);
        q.slots[static_cast<std::size_t>(n) % q.slots.size()] = std::move(frame);
      }
      q.changed.notify_all();
    }
  } catch (...) {
    std::lock_guard lock(q.mutex);
    if (!q.failure) q.failure = std::current_exception();
    q.stopping = true;
  }
  context.release();
  q.changed.notify_all();
}

}  // namespace

offscreen::Rectangle picture_in_frame(int width, int height) {
  const int k = std::min(width / smallest_picture_width, height / smallest_picture_height);
  const int w = k * smallest_picture_width;
  const int h = k * smallest_picture_height;
  // Half of each margin, rounded down to even.
  return {(width - w) / 4 * 2, (height - h) / 4 * 2, w, h};
}

void check_drawable(const offscreen::Display& display, int width, int height, int supersample) {
  const offscreen::Rectangle picture = picture_in_frame(width, height);
  const int largest = display.largest_side();
  if (std::max(picture.width, picture.height) * supersample > largest) {
    throw Failure("the picture would be drawn " + std::to_string(picture.width * supersample) +
                      " x " + std::to_string(picture.height * supersample) +
                      " pixels; this GL draws at most " + std::to_string(largest) + " a side",
                  bad_usage);
  }
}

int jobs_that_fit(int wanted, const Picture& picture) {
  const offscreen::Rectangle inside = picture_in_frame(picture.width, picture.height);
  const std::int64_t drawn = static_cast<std::int64_t>(inside.width) * inside.height;
  const std::int64_t pixels = static_cast<std::int64_t>(picture.width) * picture.height;
  const int supersample = picture.supersample;
  const std::int64_t per_job = drawn * gl_bytes_per_drawn_pixel * supersample * supersample +
                               pixels * bytes_per_output_pixel;
  const std::int64_t fit = std::max<std::int64_t>(1, pixel_memory_budget / per_job);
  return static_cast<int>(std::min<std::int64_t>(wanted, fit));
}

void draw_frames(const offscreen::Display& display, std::int64_t first,
                 const std::vector<float>& scene_times, const Picture& picture, int jobs,
                 bool want_png, const std::function<void(const Frame&)>& deliver) {
  // Each context holds the scene as set up in it. Declared before the workers, so they
  // are given up however the drawing ends, once no thread uses them.
  std::vector<offscreen::Context> contexts;
  contexts.reserve(static_cast<std::size_t>(jobs));
  for (int i = 0; i < jobs; ++i) {
    contexts.emplace_back(display, picture.width, picture.height,
                          picture_in_frame(picture.width, picture.height), picture.supersample);
    contexts.back().release();
  }

  Queue q;
  // Room for every context's frame and one more each waiting its turn: enough to keep
  // them all busy, and memory stays small even at the largest scale.
  q.slots.resize(static_cast<std::size_t>(2 * jobs));
  std::vector<std::thread> workers;
  for (offscreen::Context& c : contexts) {
    workers.emplace_back(draw_worker, std::ref(q), first, std::ref(c), std::cref(scene_times),
                         want_png);
  }

  std::exception_ptr failure;
  const auto frame_count = static_cast<std::int64_t>(scene_times.size());
  try {
    for (std::int64_t n = 0; n < frame_count; ++n) {
      Frame frame;
      {
        std::unique_lock lock(q.mutex);
        Frame& slot = q.slots[static_cast<std::size_t>(n) % q.slots.size()];
        while (!q.failure && slot.index != first + n) {
          stop_if_interrupted();
          q.changed.wait_for(lock, poll_interval);
        }
        if (q.failure) break;
        frame = std::move(slot);
        slot.index = -1;
        q.next_to_deliver = n + 1;
      }
      q.changed.notify_all();
      deliver(frame);
      std::lock_guard lock(q.mutex);
      q.spare_pixels.push_back(std::move(frame.rgba));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(q.mutex);
    q.stopping = true;
    if (!failure) failure = q.failure;
  }
  q.changed.notify_all();
  for (std::thread& t : workers) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace common
