// Test tool: watches the first top-level window that maps on the display and
// reports every frame it shows from the map on: on each drawing the window
// reports (DAMAGE) and at least every 30 ms, until standard input closes.
//
//   x11_first_frames OUT_DIR
//
// Prints "watching" once it watches, then per frame one line
//   frame=<n> ms=<since the map> background=<rrggbb> top=<rrggbb> page=<per mille>
// where `background` is the frame's commonest colour, `top` the commonest one of its
// top 24 rows (the menu bar), and `page` the share of pixels with a luma above 128
// from row 48 down (the page's text, below the menu bar).
// Each frame is also written as OUT_DIR/frame-<n>.ppm.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// A window that goes while it is watched is no failure of the tool.
int ignore_error(Display*, XErrorEvent*) {
  return 0;
}

struct Rgb {
  unsigned char r, g, b;
};

unsigned key(Rgb c) {
  return (unsigned{c.r} << 16) | (unsigned{c.g} << 8) | c.b;
}

std::string hex(unsigned colour) {
  char text[8];
  std::snprintf(text, sizeof text, "%06x", colour);
  return text;
}

// Every fourth pixel is enough to name a frame's commonest colour, and keeps
// the tool quick enough for a frame every 30 ms.
unsigned commonest(const std::vector<Rgb>& pixels, std::size_t begin, std::size_t end) {
  std::unordered_map<unsigned, std::size_t> counts;
  unsigned best = 0;
  std::size_t best_count = 0;
  for (std::size_t i = begin; i < end; i += 4) {
    auto n = ++counts[key(pixels[i])];
    if (n > best_count) {
      best_count = n;
      best = key(pixels[i]);
    }
  }
  return best;
}

// Grabs the window and reports it; false when the window is gone.
bool report_frame(Display* display, Window window, int n, double ms, const std::string& out_dir) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
    return false;
  XImage* image =
      XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const int w = image->width, h = image->height;
  std::vector<Rgb> pixels(static_cast<std::size_t>(w) * h);
  constexpr int kTopRows = 24;
  constexpr int kPageFrom = 48;
  std::size_t light = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned long p =
          image->bits_per_pixel == 32
              ? reinterpret_cast<const std::uint32_t*>(image->data + static_cast<std::size_t>(y) *
                                                                         image->bytes_per_line)[x]
              : XGetPixel(image, x, y);
      Rgb c{static_cast<unsigned char>((p & image->red_mask) >> 16),
            static_cast<unsigned char>((p & image->green_mask) >> 8),
            static_cast<unsigned char>(p & image->blue_mask)};
      pixels[static_cast<std::size_t>(y) * w + x] = c;
      if (y >= kPageFrom && 299 * c.r + 587 * c.g + 114 * c.b > 128 * 1000) ++light;
    }
  }
  XDestroyImage(image);
  std::size_t top = static_cast<std::size_t>(std::min(h, kTopRows)) * w;
  std::size_t page = h > kPageFrom ? static_cast<std::size_t>(h - kPageFrom) * w : 0;
  std::printf("frame=%d ms=%.0f background=%s top=%s page=%zu\n", n, ms,
              hex(commonest(pixels, 0, pixels.size())).c_str(),
              hex(commonest(pixels, 0, top)).c_str(), page == 0 ? 0 : light * 1000 / page);
  std::fflush(stdout);
  std::ofstream ppm(out_dir + "/frame-" + std::to_string(n) + ".ppm", std::ios::binary);
  ppm << "P6\n" << w << " " << h << "\n255\n";
  ppm.write(reinterpret_cast<const char*>(pixels.data()),
            static_cast<std::streamsize>(pixels.size() * sizeof(Rgb)));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: x11_first_frames OUT_DIR\n");
    return 2;
  }
  const std::string out_dir = argv[1];
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
    std::fprintf(stderr, "x11_first_frames: the X server has no DAMAGE extension\n");
    return 1;
  }
  XSetErrorHandler(ignore_error);
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);
  std::printf("watching\n");
  std::fflush(stdout);

  using Clock = std::chrono::steady_clock;
  Window mapped = 0;
  Clock::time_point map_time;
  int frames = 0;
  auto since_map = [&] {
    return std::chrono::duration<double, std::milli>(Clock::now() - map_time).count();
  };
  for (;;) {
    bool drawn = false;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == CreateNotify && !event.xcreatewindow.override_redirect) {
        // Watched for drawing from its creation on, so no early frame goes unseen.
        XDamageCreate(display, event.xcreatewindow.window, XDamageReportNonEmpty);
      } else if (event.type == MapNotify && !event.xmap.override_redirect && mapped == 0) {
        mapped = event.xmap.window;
        map_time = Clock::now();
        drawn = true;  // the first frame: whatever the server shows at the map
      } else if (event.type == damage_event + XDamageNotify) {
        auto* damage = reinterpret_cast<XDamageNotifyEvent*>(&event);
        XDamageSubtract(display, damage->damage, None, None);
        drawn = drawn || damage->drawable == mapped;
      }
    }
    if (mapped != 0 && drawn && !report_frame(display, mapped, frames++, since_map(), out_dir))
      break;
    // Waits for the next event, 30 ms at most, or for standard input to close.
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int ready = ::poll(fds, 2, 30);
    if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char byte;
      if (::read(STDIN_FILENO, &byte, 1) <= 0) break;
    }
    if (ready == 0 && mapped != 0 && !report_frame(display, mapped, frames++, since_map(), out_dir))
      break;
  }
  XCloseDisplay(display);
  return 0;
}
