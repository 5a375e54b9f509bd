/* What the end-to-end tests need from X11 that xdotool does not do:
 *   murlo_e2e_x11 grab <modifiers> <keysym>  holds a key grab on the root window, as another
 *                                            program would, until standard input closes;
 *                                            prints "grabbed" once it holds it
 *   murlo_e2e_x11 close <window id>          asks a window to close, as a window manager does
 *                                            for its close button (WM_DELETE_WINDOW)
 *   murlo_e2e_x11 shot <x> <y> <w> <h> <file> writes that part of the screen as a PPM image
 *                                            (fast enough to film a window's animation)
 *   murlo_e2e_x11 composited                 exits 0 when a compositing manager runs
 *                                            (it owns the _NET_WM_CM_S0 selection)
 *   murlo_e2e_x11 window <x> <y> <w> <h>      shows a plain window of another client, prints its
 *                                            id, and keeps it until standard input closes; a
 *                                            click on it gives it the keyboard focus (what a
 *                                            window manager does; on a bare server nobody would)
 *   murlo_e2e_x11 clipboard <text>           owns the clipboard with that text, prints "owned",
 *                                            then "given" each time a client takes the text,
 *                                            until standard input closes
 * <modifiers> is a '+'-separated list of alt, ctrl, shift, super.
 */
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <sys/select.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int failed_grab = 0;
static int on_error(Display* display, XErrorEvent* error) {
  (void)display;
  if (error->error_code == BadAccess) failed_grab = 1;
  return 0;
}

static unsigned parse_modifiers(const char* text) {
  unsigned mask = 0;
  char* copy = strdup(text);
  for (char* part = strtok(copy, "+"); part != NULL; part = strtok(NULL, "+")) {
    if (strcmp(part, "alt") == 0) mask |= Mod1Mask;
    if (strcmp(part, "ctrl") == 0) mask |= ControlMask;
    if (strcmp(part, "shift") == 0) mask |= ShiftMask;
    if (strcmp(part, "super") == 0) mask |= Mod4Mask;
  }
  free(copy);
  return mask;
}

/* Waits until the display has events or standard input has something to read; 0 once standard
 * input has closed (or the wait failed). */
static int wait_for_events(Display* display) {
  int fd = ConnectionNumber(display);
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(fd, &ready);
  FD_SET(STDIN_FILENO, &ready);
  if (select(fd + 1, &ready, NULL, NULL, NULL) < 0) return 0;
  if (FD_ISSET(STDIN_FILENO, &ready)) {
    char buffer[64];
    if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return 0;
  }
  return 1;
}

static int grab(Display* display, const char* modifiers, const char* key) {
  KeySym keysym = XStringToKeysym(key);
  KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
  if (keycode == 0) {
    fprintf(stderr, "no key %s\n", key);
    return 2;
  }
  unsigned mask = parse_modifiers(modifiers);
  XSetErrorHandler(on_error);
  XGrabKey(display, keycode, mask, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  if (failed_grab) {
    fprintf(stderr, "the grab is taken\n");
    return 1;
  }
  printf("grabbed\n");
  fflush(stdout);
  char buffer[64];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}

static int close_window(Display* display, const char* id) {
  Window window = (Window)strtoul(id, NULL, 0);
  XEvent event;
  memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  return 0;
}

static int shot(Display* display, char** args) {
  int x = atoi(args[0]), y = atoi(args[1]);
  unsigned width = (unsigned)atoi(args[2]), height = (unsigned)atoi(args[3]);
  XImage* image =
      XGetImage(display, DefaultRootWindow(display), x, y, width, height, AllPlanes, ZPixmap);
  if (image == NULL) {
    fprintf(stderr, "cannot read the screen\n");
    return 1;
  }
  FILE* out = fopen(args[4], "wb");
  if (out == NULL) {
    XDestroyImage(image);
    return 1;
  }
  fprintf(out, "P6\n%u %u\n255\n", width, height);
  for (unsigned row = 0; row < height; ++row) {
    for (unsigned column = 0; column < width; ++column) {
      unsigned long pixel = XGetPixel(image, (int)column, (int)row);
      unsigned char rgb[3] = {(unsigned char)((pixel & image->red_mask) >> 16),
                              (unsigned char)((pixel & image->green_mask) >> 8),
                              (unsigned char)(pixel & image->blue_mask)};
      fwrite(rgb, 1, 3, out);
    }
  }
  fclose(out);
  XDestroyImage(image);
  return 0;
}

static int composited(Display* display) {
  Atom selection = XInternAtom(display, "_NET_WM_CM_S0", False);
  return XGetSelectionOwner(display, selection) != None ? 0 : 1;
}

static int other_window(Display* display, char** args) {
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), atoi(args[0]),
                                      atoi(args[1]), (unsigned)atoi(args[2]),
                                      (unsigned)atoi(args[3]), 0, 0, 0x3a6ea5);
  XStoreName(display, window, "e2e other client");
  XSizeHints hints;
  memset(&hints, 0, sizeof hints);
  hints.flags = USPosition | PPosition;
  hints.x = atoi(args[0]);
  hints.y = atoi(args[1]);
  XSetWMNormalHints(display, window, &hints);
  XSelectInput(display, window, ButtonPressMask | StructureNotifyMask);
  XMapRaised(display, window);
  XEvent event;
  do {
    XNextEvent(display, &event);
  } while (event.type != MapNotify);
  printf("%lu\n", (unsigned long)window);
  fflush(stdout);
  for (;;) {
    while (XPending(display) > 0) {
      XNextEvent(display, &event);
      if (event.type == ButtonPress) {
        XSetInputFocus(display, window, RevertToParent, event.xbutton.time);
        XFlush(display);
      }
    }
    if (!wait_for_events(display)) break;
  }
  XDestroyWindow(display, window);
  XSync(display, False);
  return 0;
}

static int clipboard(Display* display, const char* text) {
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  Atom selection = XInternAtom(display, "CLIPBOARD", False);
  Atom targets = XInternAtom(display, "TARGETS", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom plain = XInternAtom(display, "text/plain;charset=utf-8", False);
  Atom compound = XInternAtom(display, "TEXT", False);
  XSetSelectionOwner(display, selection, window, CurrentTime);
  if (XGetSelectionOwner(display, selection) != window) {
    fprintf(stderr, "cannot own the clipboard\n");
    return 1;
  }
  printf("owned\n");
  fflush(stdout);
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == SelectionClear) return 0;
      if (event.type != SelectionRequest) continue;
      XSelectionRequestEvent* request = &event.xselectionrequest;
      XSelectionEvent reply;
      memset(&reply, 0, sizeof reply);
      reply.type = SelectionNotify;
      reply.requestor = request->requestor;
      reply.selection = request->selection;
      reply.target = request->target;
      reply.time = request->time;
      reply.property = request->property != None ? request->property : request->target;
      int given = 0;
      if (request->target == targets) {
        Atom offered[] = {targets, utf8, plain, compound, XA_STRING};
        XChangeProperty(display, request->requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                        (const unsigned char*)offered, (int)(sizeof offered / sizeof offered[0]));
      } else if (request->target == utf8 || request->target == plain ||
                 request->target == compound || request->target == XA_STRING) {
        XChangeProperty(display, request->requestor, reply.property,
                        request->target == compound ? utf8 : request->target, 8, PropModeReplace,
                        (const unsigned char*)text, (int)strlen(text));
        given = 1;
      } else {
        reply.property = None;
      }
      XSendEvent(display, request->requestor, False, NoEventMask, (XEvent*)&reply);
      XFlush(display);
      if (given) {
        printf("given\n");
        fflush(stdout);
      }
    }
    if (!wait_for_events(display)) break;
  }
  return 0;
}

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  int status = 2;
  if (argc == 4 && strcmp(argv[1], "grab") == 0) status = grab(display, argv[2], argv[3]);
  if (argc == 3 && strcmp(argv[1], "close") == 0) status = close_window(display, argv[2]);
  if (argc == 7 && strcmp(argv[1], "shot") == 0) status = shot(display, argv + 2);
  if (argc == 2 && strcmp(argv[1], "composited") == 0) status = composited(display);
  if (argc == 6 && strcmp(argv[1], "window") == 0) status = other_window(display, argv + 2);
  if (argc == 3 && strcmp(argv[1], "clipboard") == 0) status = clipboard(display, argv[2]);
  XCloseDisplay(display);
  return status;
}
