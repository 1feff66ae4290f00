// Starts a program and reports when its first top-level window was mapped and when the program
// first drew into it, as the X server sees it: "map_ms=<ms> frame_ms=<ms> window=<id> pid=<pid>"
// on standard output, both counted from the start. Then it waits for the program; SIGTERM or
// SIGINT is passed on to it. Built by ../window-bench for the benchmark only.
//
//   map_watch PROGRAM [ARGS...]
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;
static pid_t child = -1;

static void pass_on(int sig) {
  if (child > 0) kill(child, sig);
}

// An input-only window cannot be watched for drawing; its refusal is no failure.
static int ignore_error(Display* display, XErrorEvent* error) {
  (void)display;
  (void)error;
  return 0;
}

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: map_watch PROGRAM [ARGS...]\n");
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "map_watch: no display\n");
    return 1;
  }
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
    fprintf(stderr, "map_watch: the X server has no DAMAGE extension\n");
    return 1;
  }
  XSetErrorHandler(ignore_error);
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);
  fcntl(ConnectionNumber(display), F_SETFD, FD_CLOEXEC);
  double start = now_ms();
  if (posix_spawnp(&child, argv[1], NULL, NULL, argv + 1, environ) != 0) {
    perror("map_watch: spawn");
    return 127;
  }
  signal(SIGTERM, pass_on);
  signal(SIGINT, pass_on);
  // Each new top-level window is watched for drawing from its creation on, so no early frame
  // goes unseen; the first mapped one is the program's window.
  Window mapped = 0;
  double map_ms = 0;
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == CreateNotify && !event.xcreatewindow.override_redirect) {
      XDamageCreate(display, event.xcreatewindow.window, XDamageReportNonEmpty);
    } else if (event.type == MapNotify && !event.xmap.override_redirect && mapped == 0) {
      mapped = event.xmap.window;
      map_ms = now_ms() - start;
    } else if (event.type == damage_event + XDamageNotify && mapped != 0 &&
               ((XDamageNotifyEvent*)&event)->drawable == mapped) {
      printf("map_ms=%.1f frame_ms=%.1f window=0x%lx pid=%d\n", map_ms, now_ms() - start, mapped,
             (int)child);
      fflush(stdout);
      break;
    }
  }
  XCloseDisplay(display);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
