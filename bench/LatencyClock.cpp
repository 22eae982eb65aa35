// The clock of the mirroring latency benchmark: a window over the whole X screen that shows the
// monotonic time in milliseconds as the block pattern of LatencyPattern.h, redrawn 60 times a
// second. Each picture is drawn off screen and copied in one request, so that a grab never sees
// half of one time and half of the next.
//
//   bench_latencyclock            (on $DISPLAY; runs until it is ended)
#include "LatencyPattern.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstdio>
#include <ctime>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void stop(int)
{
    g_stop = 1;
}

} // namespace

int main()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "No X display.\n");
        return 1;
    }
    std::signal(SIGTERM, stop);
    std::signal(SIGINT, stop);
    const int screen = DefaultScreen(display);
    const int width = DisplayWidth(display, screen);
    const int height = DisplayHeight(display, screen);
    const Window root = RootWindow(display, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display, screen);
    const Window window =
        XCreateWindow(display, root, 0, 0, unsigned(width), unsigned(height), 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, window);
    const Pixmap picture = XCreatePixmap(display, window, unsigned(width), unsigned(height),
                                         unsigned(DefaultDepth(display, screen)));
    const GC black = XCreateGC(display, picture, 0, nullptr);
    const GC white = XCreateGC(display, picture, 0, nullptr);
    XSetForeground(display, black, BlackPixel(display, screen));
    XSetForeground(display, white, WhitePixel(display, screen));
    XSync(display, False);

    constexpr long kPeriodNs = 1000000000L / 60;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!g_stop) {
        const uint64_t blocks = latency::encode(uint32_t(latency::monotonicMilliseconds()));
        XRectangle on[latency::kBits];
        XRectangle off[latency::kBits];
        int ons = 0;
        int offs = 0;
        for (int i = 0; i < latency::kBits; ++i) {
            const int column = i % latency::kColumns;
            const int row = i / latency::kColumns;
            const int x = column * width / latency::kColumns;
            const int y = row * height / latency::kRows;
            const XRectangle block{short(x), short(y),
                                   (unsigned short)((column + 1) * width / latency::kColumns - x),
                                   (unsigned short)((row + 1) * height / latency::kRows - y)};
            if ((blocks >> i) & 1)
                on[ons++] = block;
            else
                off[offs++] = block;
        }
        XFillRectangles(display, picture, white, on, ons);
        XFillRectangles(display, picture, black, off, offs);
        XCopyArea(display, picture, window, black, 0, 0, unsigned(width), unsigned(height), 0, 0);
        XSync(display, False);

        next.tv_nsec += kPeriodNs;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        // Behind (a busy machine): the next picture at once, and the rhythm from there.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec))
            next = now;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    XCloseDisplay(display);
    return 0;
}
