#!/usr/bin/python3
"""glyphcam --settings on an emulated camera, under the test's display, driven
the way assistive technology drives it (AT-SPI): what OK keeps reaches the
camera and the preferences and is applied at the next start; Cancel leaves
nothing behind; without GTK or a display, one line says what to do.

Run inside dbus-run-session under the display (the accessibility bus is
started on that session bus). Paths come from the environment:
GLYPHCAM_BINARY, EMUCAM_PRELOAD, NO_GTK_PRELOAD, CAMERA_EXAMPLE, a
sketch that opens the dialog on the key "s" over its own window, and
PW_CAMERA, the synthetic PipeWire camera, for the same through PipeWire on a
daemon of the test's own, and PORTAL_ACCESS, the stand-in for the desktop's
permission dialog, for the same through the camera portal.
"""
import base64
import configparser
import ctypes
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import zlib

import pyatspi

GLYPHCAM = os.environ["GLYPHCAM_BINARY"]
EMUCAM = os.environ["EMUCAM_PRELOAD"]
NO_GTK = os.environ["NO_GTK_PRELOAD"]
SKETCH = os.environ.get("CAMERA_EXAMPLE")
PW_CAMERA = os.environ.get("PW_CAMERA")
PORTAL_ACCESS = os.environ.get("PORTAL_ACCESS")

EVENTUALLY = 60.0  # seconds: generous, for a loaded machine or a sanitized build
BRIGHTNESS = 0x00980900
POWER_LINE = 0x00980918
COLOUR_EFFECTS = 0x0098091F
AUTOGAIN = 0x00980912
GAIN = 0x00980913
KEY = "ofVideoSettings-Desk Cam"
# What the grabber prints for each look-up that finds nothing stored.
NOTHING_STORED = "No camera settings to load \n"


def eventually(what, probe, timeout=EVENTUALLY, detail=None):
    """probe()'s first true answer; on time-out, what was awaited and
    detail(), what the programs said, to tell why."""
    end = time.monotonic() + timeout
    while True:
        got = probe()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what +
                                 ("\n" + detail() if detail else ""))
        time.sleep(0.1)


def written(f):
    """What a child has written so far to f, its standard output or error.
    Read at explicit offsets: the child shares the file's offset, and moving
    it (seek) would make the child's next line overwrite earlier ones."""
    data = b""
    while chunk := os.pread(f.fileno(), 65536, len(data)):
        data += chunk
    return data.decode(errors="replace")


def stored_value(xdg, key, program="glyphcam"):
    """The bytes stored under key; None when nothing is."""
    path = os.path.join(xdg, program, "preferences.ini")
    if not os.path.exists(path):
        return None
    ini = configparser.RawConfigParser()
    ini.optionxform = str
    ini.read(path)
    for name, value in ini.items("settings") if ini.has_section("settings") else []:
        if urllib.parse.unquote(name) == key:
            return base64.b64decode(value)
    return None


def stored_settings(xdg, program="glyphcam", key=KEY):
    """The controls stored under key, as {id: value}; None when nothing is."""
    blob = stored_value(xdg, key, program)
    if blob is not None:
        assert blob[:4] == b"VCS1", blob[:4]
        (count,) = struct.unpack_from("<H", blob, 6)
        records = {}
        for i in range(count):
            cid, _type, val = struct.unpack_from("<IB3xi", blob, 12 + 12 * i)
            records[cid] = val
        return records
    return None


def store_settings(xdg, controls, program="glyphcam"):
    """Stores {id: (type, value)} under KEY, in the form the program keeps
    a record in (libs/platform/services/handles.h)."""
    records = b"".join(struct.pack("<IB3xi", cid, kind, value)
                       for cid, (kind, value) in sorted(controls.items()))
    blob = b"VCS1" + struct.pack("<BBHI", 1, 0, len(controls), len(records)) + records
    blob += struct.pack("<I", zlib.crc32(blob))
    os.makedirs(os.path.join(xdg, program), exist_ok=True)
    with open(os.path.join(xdg, program, "preferences.ini"), "w") as f:
        f.write(f"[settings]\n{urllib.parse.quote(KEY, safe='')}="
                f"{base64.b64encode(blob).decode()}\n")


class X:
    """The few Xlib calls the test makes, on a connection of its own."""

    def __init__(self):
        x = self.x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                 ctypes.c_void_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XGetImage.restype = ctypes.c_void_p
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XGetPixel.restype = ctypes.c_ulong
        x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XFlush.argtypes = x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.d = x.XOpenDisplay(None)

    def close(self):
        self.x.XCloseDisplay(self.d)

    def ask_to_close(self, window):
        """WM_DELETE_WINDOW to the window, as a window manager's close button sends."""

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                        ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                        ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                        ("pad", ctypes.c_long * 12)]

        e = ClientMessage(type=33, window=int(window), format=32)  # ClientMessage
        e.message_type = self.x.XInternAtom(self.d, b"WM_PROTOCOLS", 0)
        e.data[0] = self.x.XInternAtom(self.d, b"WM_DELETE_WINDOW", 0)
        self.x.XSendEvent(self.d, int(window), 0, 0, ctypes.byref(e))
        self.x.XFlush(self.d)

    def pixels(self, left, top, width, height):
        """The screen's pixels there, as rows of (red, green, blue)."""
        root = self.x.XDefaultRootWindow(self.d)
        image = self.x.XGetImage(self.d, root, left, top, width, height, 0xFFFFFFFF, 2)
        assert image, "XGetImage failed"
        rows = []
        for y in range(height):
            row = []
            for x in range(width):
                p = self.x.XGetPixel(image, x, y)
                row.append(((p >> 16) & 255, (p >> 8) & 255, p & 255))
            rows.append(row)
        self.x.XFree(image)  # the image's data is left to the process's end
        return rows


class Run:
    """One glyphcam on a fresh emulated camera, with its own folders."""

    def __init__(self, test, args, preload=None, env=None, program=GLYPHCAM, camera=""):
        self.dir = test.dir
        self.log = os.path.join(self.dir, "log")
        if os.path.exists(self.log):
            os.unlink(self.log)
        with open(os.path.join(self.dir, "config"), "w") as f:
            f.write(
                f"root = {self.dir}/root\ncontrol = {self.dir}/control\n"
                f"log = {self.log}\n[camera]\ncard = Desk Cam\n{camera}\n"
            )
        e = dict(os.environ)
        e.update(
            XDG_CONFIG_HOME=test.xdg,
            EMUCAM_CONFIG=os.path.join(self.dir, "config"),
            LD_PRELOAD=preload or EMUCAM,
        )
        e.update(env or {})
        self.out = open(os.path.join(self.dir, "out"), "w+")
        self.err = open(os.path.join(self.dir, "err"), "w+")
        self.process = subprocess.Popen(
            [program] + args, env=e, stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err
        )
        test.addCleanup(self.stop)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=EVENTUALLY)
        self.out.close()
        self.err.close()

    def stdout(self):
        return written(self.out)

    def stderr(self):
        return written(self.err)

    def camera_log(self):
        try:
            with open(self.log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def controls_set(self):
        """Every "control NAME = VALUE" the camera logged, in order."""
        out = []
        for line in self.camera_log().splitlines():
            if " control " in line:
                name, value = line.split(" control ", 1)[1].rsplit(" = ", 1)
                out.append((name, int(value)))
        return out

    def dialog(self):
        def find():
            for app in pyatspi.Registry.getDesktop(0):
                try:
                    if app is not None and app.get_process_id() == self.process.pid:
                        for child in app:
                            if child is not None and child.getRoleName() == "dialog":
                                return child
                except Exception:  # an application going away while asked
                    pass
            self.assert_running()
            return None

        return eventually("the settings dialog", find)

    def assert_running(self):
        if self.process.poll() is not None:
            raise AssertionError(
                f"glyphcam ended ({self.process.returncode}):\n{self.stdout()}{self.stderr()}"
            )

    def bar_window(self):
        def find():
            ids = subprocess.run(
                ["xdotool", "search", "--onlyvisible", "--name", ""],
                capture_output=True,
                text=True,
            ).stdout.split()
            for window in ids:
                shape = subprocess.run(
                    ["xdotool", "getwindowgeometry", window], capture_output=True, text=True
                ).stdout
                if "853x640" in shape:
                    return window
            self.assert_running()
            return None

        window = eventually("the program's window", find)
        subprocess.run(["xdotool", "windowmove", window, "0", "0", "mousemove", "20", "20"])
        time.sleep(0.2)
        return window

    def quit_bar_window(self):
        """Escape in the bar window: a clean end, standard output flushed."""
        self.bar_window()
        subprocess.run(["xdotool", "key", "Escape"])
        return self.process.wait(timeout=EVENTUALLY)


def shown_texts(dialog):
    """Every name in the dialog, as assistive technology reads it: labels,
    sliders, check boxes, combo boxes and their menus' entries."""
    found = pyatspi.findAllDescendants(dialog, lambda a: a is not None and bool(a.name))
    return [a.name for a in found]


def has_controls(text):
    """Whether text holds a C0 or C1 control or DEL (any can start a
    terminal's escape sequence)."""
    return any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in text)


def widget(dialog, role, name):
    found = pyatspi.findDescendant(
        dialog, lambda a: a is not None and a.getRoleName() == role and a.name == name
    )
    assert found is not None, f"no {role} named {name!r}"
    return found


def press(dialog, label):
    widget(dialog, "push button", label).queryAction().doAction(0)


def choose(dialog, combo_name, entry):
    combo = widget(dialog, "combo box", combo_name)
    menu = combo.getChildAtIndex(0)
    labels = [menu.getChildAtIndex(i).name for i in range(menu.childCount)]
    combo.querySelection().selectChild(labels.index(entry))


class SettingsDialog(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="glyphcam-dialog-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.xdg = os.path.join(self.dir, "xdg")

    def assert_live_picture(self, dialog):
        """The camera's picture is in the dialog (its colour bars start with
        red), and it moves (the frame's time stamp changes)."""
        picture = pyatspi.findDescendant(dialog, lambda a: a is not None and
                                         a.getRoleName() == "icon")
        self.assertIsNotNone(picture)
        # GTK centres the picture in its widget (and reports the widget's corner).
        width, height = picture.queryImage().getImageSize()
        area = picture.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        left = area.x + (area.width - width) // 2
        top = area.y + (area.height - height) // 2
        x = X()
        self.addCleanup(x.close)

        def top_left_is_red():
            r, g, b = x.pixels(left + width // 32, top + height // 16, 1, 1)[0][0]
            return r > 160 and g < 80 and b < 80

        eventually("the camera's picture in the dialog", top_left_is_red)
        shot = x.pixels(left, top, width, height)
        eventually("the picture to move", lambda: x.pixels(left, top, width, height) != shot)

    def test_ok_keeps_the_settings_and_the_next_start_applies_them(self):
        run = Run(self, ["--settings"])
        dialog = run.dialog()
        self.assert_live_picture(dialog)
        widget(dialog, "slider", "Brightness").queryValue().currentValue = 20
        choose(dialog, "Power Line Frequency", "60 Hz")
        # Each change reaches the camera while the dialog is open.
        eventually("Brightness on the camera", lambda: ("Brightness", 20) in run.controls_set())
        eventually(
            "Power Line Frequency on the camera",
            lambda: ("Power Line Frequency", 2) in run.controls_set(),
        )
        press(dialog, "OK")
        stored = eventually("the stored settings", lambda: stored_settings(self.xdg))
        self.assertEqual(stored.get(BRIGHTNESS), 20, stored)
        self.assertEqual(stored.get(POWER_LINE), 2, stored)
        self.assertEqual(run.quit_bar_window(), 0, run.stderr())
        # Nothing was stored before: said once, by the dialog's look-up; the
        # bar window finds what OK stored.
        self.assertEqual(run.stdout(), NOTHING_STORED)

        # A fresh camera, at its defaults: the next start sets both again.
        again = Run(self, [])
        eventually("Brightness and Power Line Frequency applied at start",
                   lambda: {("Brightness", 20), ("Power Line Frequency", 2)}
                   <= set(again.controls_set()))
        self.assertEqual(again.quit_bar_window(), 0, again.stderr())

    def test_a_stored_value_the_camera_refuses_at_start_is_said_in_one_line(self):
        # Busy once: the first control set at start, Brightness, is refused.
        store_settings(self.xdg, {BRIGHTNESS: (1, 20), POWER_LINE: (3, 2)})
        run = Run(self, [], camera="fail = S_CTRL:EBUSY:1")
        eventually("Power Line Frequency applied at start",
                   lambda: ("Power Line Frequency", 2) in run.controls_set())
        self.assertEqual(run.quit_bar_window(), 0, run.stderr())
        said = [line for line in run.stderr().splitlines() if "Brightness" in line]
        self.assertEqual(said, ['glyphcam: camera "Desk Cam": "Brightness" not set to 20: '
                                "the camera refused it (busy)"], run.stderr())
        self.assertNotIn(("Brightness", 20), run.controls_set())

    def test_cancel_puts_every_control_back_and_stores_nothing(self):
        run = Run(self, ["--settings"])
        dialog = run.dialog()
        widget(dialog, "slider", "Brightness").queryValue().currentValue = 30
        choose(dialog, "Auto Exposure", "Manual Mode")
        eventually("the changes on the camera", lambda: ("Auto Exposure", 1) in run.controls_set())
        # Manual exposure frees exposure time: its row follows.
        exposure = widget(dialog, "slider", "Exposure Time, Absolute")
        eventually(
            "exposure time enabled",
            lambda: exposure.getState().contains(pyatspi.STATE_SENSITIVE),
        )
        press(dialog, "Cancel")
        eventually("the bar window after Cancel", lambda: run.controls_set()[-1:] != [])
        self.assertEqual(run.quit_bar_window(), 0, run.stderr())
        sets = run.controls_set()
        # Put back: the last value each control was given is the default.
        last = dict(sets)
        self.assertEqual(last["Brightness"], 0, sets)
        self.assertEqual(last["Auto Exposure"], 3, sets)
        # Once for the dialog, once for the bar window's start.
        self.assertEqual(run.stdout(), NOTHING_STORED + "error in  dialogue\n" + NOTHING_STORED)
        self.assertIsNone(stored_settings(self.xdg))

    def switch_camera(self, run, dialog, name, camera):
        """Chooses the camera named in "Camera", then moves Brightness until
        the camera numbered `camera` takes it: the rows are that camera's."""
        choose(dialog, "Camera", name)

        def rows_switched():
            try:
                widget(dialog, "slider", "Brightness").queryValue().currentValue = 20
            except Exception:  # the rows being rebuilt
                pass
            return f"camera {camera} control Brightness = 20" in run.camera_log()

        eventually(f"the rows of {name}", rows_switched, detail=run.camera_log)

    def test_ok_on_another_camera_makes_it_glyphcams_own(self):
        second = "[camera]\ncard = Door Cam"
        run = Run(self, ["--settings"], camera=second)
        dialog = run.dialog()
        self.switch_camera(run, dialog, "Door Cam", 1)
        # The camera left is put back as it was (a move made before the rows
        # were the new camera's went to it).
        left = re.findall(r"camera 0 control Brightness = (-?\d+)", run.camera_log())
        self.assertIn(left[-1:], ([], ["0"]), run.camera_log())
        press(dialog, "OK")
        eventually("the camera remembered",
                   lambda: stored_value(self.xdg, "camera") == b"Door Cam")
        stored = stored_settings(self.xdg, key="ofVideoSettings-Door Cam")
        self.assertEqual(stored.get(BRIGHTNESS), 20, stored)
        self.assertIsNone(stored_settings(self.xdg))
        # The bar window shows it (after the dialog's own stream of it).
        eventually("the bar window on Door Cam",
                   lambda: run.camera_log().count("camera 1 stream on") >= 2)
        self.assertEqual(run.quit_bar_window(), 0, run.stderr())
        self.assertEqual(run.camera_log().count("camera 0 stream on"), 1, run.camera_log())

        # A plain start shows it, with its settings.
        again = Run(self, [], camera=second)
        eventually("Door Cam's picture with its settings",
                   lambda: "camera 1 control Brightness = 20" in again.camera_log(),
                   detail=again.camera_log)
        self.assertEqual(again.quit_bar_window(), 0, again.stderr())
        self.assertNotIn("camera 0 stream on", again.camera_log())
        self.assertEqual(again.stderr(), "")

    def test_cancel_after_choosing_another_camera_changes_nothing(self):
        second = "[camera]\ncard = Door Cam"
        run = Run(self, ["--settings"], camera=second)
        dialog = run.dialog()
        self.switch_camera(run, dialog, "Door Cam", 1)
        press(dialog, "Cancel")
        eventually("the bar window on Desk Cam",
                   lambda: run.camera_log().count("camera 0 stream on") >= 2)
        self.assertEqual(run.quit_bar_window(), 0, run.stderr())
        log = run.camera_log()
        self.assertEqual(log.count("camera 1 stream on"), 1, log)
        # Door Cam's Brightness put back before it was closed.
        self.assertTrue(log.rstrip().rsplit("camera 1 control Brightness = ", 1)[1]
                        .startswith("0"), log)
        self.assertIsNone(stored_value(self.xdg, "camera"))
        self.assertIsNone(stored_settings(self.xdg, key="ofVideoSettings-Door Cam"))

    def test_twins_keep_their_own_settings_whichever_is_plugged(self):
        """Two cameras of one model on two USB ports, plugged in turn: each
        keeps what OK chose for it, alone or together, whichever is first."""
        a = "bus_info = usb-0000:00:14.0-1"
        b = "bus_info = usb-0000:00:14.0-2"
        for camera, brightness, key in ((a, 20, KEY), (b, 40, KEY + " #2")):
            run = Run(self, ["--settings"], camera=camera)
            dialog = run.dialog()
            # What is stored for the other twin was not applied to this one.
            self.assertEqual(run.controls_set(), [])
            widget(dialog, "slider", "Brightness").queryValue().currentValue = brightness
            eventually("Brightness on the camera",
                       lambda: ("Brightness", brightness) in run.controls_set())
            press(dialog, "OK")
            eventually("the stored settings", lambda: stored_settings(self.xdg, key=key))
            self.assertEqual(run.quit_bar_window(), 0, run.stderr())
            run.stop()
        self.assertEqual(stored_settings(self.xdg)[BRIGHTNESS], 20)
        self.assertEqual(stored_settings(self.xdg, key=KEY + " #2")[BRIGHTNESS], 40)

        # Together, B on the first node, then A alone again: the bar window
        # shows the first camera listed, with its own settings.
        both = b + "\n[camera]\ncard = Desk Cam\n" + a
        for camera, brightness in ((both, 40), (a, 20)):
            run = Run(self, [], camera=camera)
            eventually("the camera's own settings applied at start",
                       lambda: ("Brightness", brightness) in run.controls_set(),
                       detail=lambda: repr(run.controls_set()))
            self.assertEqual(run.quit_bar_window(), 0, run.stderr())
            self.assertEqual([v for n, v in run.controls_set() if n == "Brightness"],
                             [brightness])
            run.stop()

    def test_a_control_read_live_under_its_automatic_mode_is_greyed_then_follows_it(self):
        """A sensor's gain, which its driver reads live while automatic gain
        is on (flagged volatile as well as inactive then): its row is there
        from the start, greyed; unticking "Gain, Automatic" frees it at the
        value the automatic gain chose, and a value given then reaches the
        camera and is stored with the mode."""
        run = Run(self, ["--settings"], camera="auto_gain = 1")
        dialog = run.dialog()
        gain = eventually("the Gain row", lambda: pyatspi.findDescendant(
            dialog, lambda a: a is not None and a.getRoleName() == "slider" and a.name == "Gain"),
            detail=lambda: repr(shown_texts(dialog)))
        self.assertFalse(gain.getState().contains(pyatspi.STATE_SENSITIVE))
        widget(dialog, "check box", "Gain, Automatic").queryAction().doAction(0)
        eventually("automatic gain off", lambda: ("Gain, Automatic", 0) in run.controls_set())
        eventually("the gain freed", lambda: gain.getState().contains(pyatspi.STATE_SENSITIVE))
        eventually("the gain the automatic mode chose", lambda: gain.queryValue().currentValue == 57,
                   detail=lambda: repr(gain.queryValue().currentValue))
        gain.queryValue().currentValue = 70
        eventually("Gain on the camera", lambda: ("Gain", 70) in run.controls_set())
        press(dialog, "OK")
        stored = eventually("the stored settings", lambda: stored_settings(self.xdg))
        self.assertEqual(stored.get(AUTOGAIN), 0, stored)
        self.assertEqual(stored.get(GAIN), 70, stored)
        self.assertEqual(run.quit_bar_window(), 0, run.stderr())

    @unittest.skipUnless(SKETCH, "the examples are not built")
    def test_closing_the_window_under_the_dialog_cancels_it_then_quits(self):
        run = Run(self, [], program=SKETCH)
        window = run.bar_window()
        eventually("the picture", lambda: "stream on" in run.camera_log())
        subprocess.run(["xdotool", "key", "s"])
        dialog = run.dialog()
        widget(dialog, "slider", "Brightness").queryValue().currentValue = 25
        eventually("Brightness on the camera", lambda: ("Brightness", 25) in run.controls_set())
        x = X()
        self.addCleanup(x.close)
        x.ask_to_close(window)
        self.assertEqual(run.process.wait(timeout=EVENTUALLY), 0, run.stderr())
        self.assertEqual(dict(run.controls_set())["Brightness"], 0, run.controls_set())
        self.assertIsNone(stored_settings(self.xdg, os.path.basename(SKETCH)))

    def test_a_broken_control_list_gives_a_usable_dialog_in_text(self):
        """What a broken driver or device may list beside the usual controls:
        names with escape sequences, a carriage return and bytes that are no
        text, one the driver cut inside a character, an empty range, a step
        of 0, a menu of 10,000 entries and one up to INT32_MAX. The dialog
        comes up with every row in text and each menu at most 64 entries
        long, and what is chosen in it reaches the camera and is kept."""
        run = Run(self, ["--settings"], camera="broken_controls = 1")
        dialog = run.dialog()
        r = "\ufffd"
        red = r + "]52;c;aGk=" + r + "Red" + r
        blue = "Blue" + r + r + "[2J" + r + "[H"
        want = {red, blue, "Colour Effects", "Illuminator Number One, Lamp 1", "Scene Mode",
                "None" + r, "Night" + r + "[1A", "Sport " + r}
        texts = eventually("every row", lambda: want <= set(shown_texts(dialog)) and
                           shown_texts(dialog), detail=lambda: repr(shown_texts(dialog)))
        self.assertEqual([t for t in texts if has_controls(t)], [])
        self.assertEqual(widget(dialog, "combo box", "Colour Effects").getChildAtIndex(0)
                         .childCount, 64)
        self.assertEqual(widget(dialog, "combo box", "Scene Mode").getChildAtIndex(0)
                         .childCount, 3)
        choose(dialog, "Colour Effects", "Entry 63")
        widget(dialog, "slider", blue).queryValue().currentValue = 37
        eventually("Colour Effects on the camera",
                   lambda: ("Colour Effects", 63) in run.controls_set())
        eventually("Blue Balance on the camera", lambda: ("Blue??[2J?[H", 37) in run.controls_set())
        press(dialog, "OK")
        stored = eventually("the stored settings", lambda: stored_settings(self.xdg))
        self.assertEqual(stored.get(COLOUR_EFFECTS), 63, stored)
        self.assertEqual(run.quit_bar_window(), 0, run.stderr())
        self.assertEqual([l for l in run.stderr().splitlines() if has_controls(l)], [])
        self.assertNotIn("Pango", run.stderr())

    def test_losing_the_display_after_the_dialog_ends_through_the_exit_path(self):
        """After the dialog, the X error handlers are the program's again,
        not GDK's, which would end it with _exit when the X server goes: on
        a display of its own that then goes away under the bar window, the
        program ends through its exit path, which lets go of the camera."""
        server = subprocess.Popen(
            ["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: server.poll() is not None or
                        (server.terminate(), server.wait(timeout=EVENTUALLY)))
        with server.stdout:
            display = ":" + server.stdout.readline().decode().strip()
        accessibility = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
             "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"],
            capture_output=True, text=True, check=True).stdout.split("'")[1]
        run = Run(self, ["--settings"], env=dict(DISPLAY=display,
                                                 AT_SPI_BUS_ADDRESS=accessibility))
        press(run.dialog(), "OK")

        def bar_window_shown():
            run.assert_running()
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", ""],
                                   env=dict(os.environ, DISPLAY=display),
                                   capture_output=True, text=True).stdout.split()
            return any("853x640" in subprocess.run(
                ["xdotool", "getwindowgeometry", w], env=dict(os.environ, DISPLAY=display),
                capture_output=True, text=True).stdout for w in found)

        eventually("the bar window", bar_window_shown)
        eventually("the camera opened for the bar window",
                   lambda: run.camera_log().count("open /dev/video") >
                   run.camera_log().count("release handle"))
        server.terminate()
        server.wait(timeout=EVENTUALLY)
        # Xlib's own handler: a line, then exit(1) (a sanitizer's report
        # would end it otherwise).
        self.assertEqual(run.process.wait(timeout=EVENTUALLY), 1, run.stderr())
        log = run.camera_log()
        self.assertEqual(log.count("release handle"), log.count("open /dev/video"),
                         log + run.stderr())
        self.assertNotIn("Gdk", run.stderr())

    def test_without_gtk_or_a_display_one_line_says_what_to_do(self):
        run = Run(self, ["--settings"], preload=EMUCAM + ":" + NO_GTK)
        line = eventually(
            "the line about GTK",
            lambda: [l for l in run.stderr().splitlines() if "libgtk-3-0" in l],
        )
        self.assertEqual(len(line), 1, run.stderr())
        # The bar window follows, with the camera as it was.
        self.assertEqual(run.quit_bar_window(), 0, run.stderr())
        self.assertEqual(run.stdout(), NOTHING_STORED + "error in  dialogue\n" + NOTHING_STORED)
        self.assertIsNone(stored_settings(self.xdg))

        env = dict(DISPLAY="")
        nodisplay = Run(self, ["--settings"], env=env)
        self.assertEqual(nodisplay.process.wait(timeout=EVENTUALLY), 1)
        lines = nodisplay.stderr().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("DISPLAY", lines[0])


class PipeWireSession:
    """A PipeWire daemon, its session manager and a synthetic camera that
    names a Video4Linux device, in a runtime folder of their own, with the
    program on a bus of their own where nothing is started on demand (what a
    session manager or portal keeps stays in the folder; the accessibility
    bus is named to the program directly); stopped by pid. The device the
    camera names is not there, so the program takes the node as a PipeWire
    camera of its own. With the portal, the program reaches the camera
    through it."""

    def __init__(self, test, portal=False):
        self.dir = os.path.join(test.dir, "pw")
        os.mkdir(self.dir, 0o700)
        self.env = dict(os.environ)
        self.env.update(PIPEWIRE_REMOTE="pipewire-0", XDG_RUNTIME_DIR=self.dir, PIPEWIRE_RUNTIME_DIR=self.dir,
                        PIPEWIRE_LOG_SYSTEMD="false", DISABLE_RTKIT="1")
        self.processes = []
        test.addCleanup(self.stop)
        self.program_env = dict(XDG_RUNTIME_DIR=self.dir, PIPEWIRE_RUNTIME_DIR=self.dir,
                                PIPEWIRE_REMOTE="pipewire-0", GLYPHCAM_CAPTURE="pipewire",
                                LD_PRELOAD="")
        self.start_bus(portal)
        self.start(["pipewire"])
        eventually("the PipeWire daemon",
                   lambda: os.path.exists(os.path.join(self.dir, "pipewire-0")))
        self.start(["wireplumber"])
        # Links and the portal's grants are the session manager's: it serves
        # once its scripts have made the "default" metadata.
        eventually("the session manager", self.session_manager_serves)
        self.camera_out = open(os.path.join(test.dir, "pw_camera.out"), "w+")
        self.camera = self.start(
            [PW_CAMERA, "desk.pw", "Desk Cam", "YUY2", "640x480", "2",
             os.path.join(self.dir, "control"), "/dev/video7"], stdout=self.camera_out)
        eventually("the camera", lambda: "started" in self.camera_said())

    def session_manager_serves(self):
        listed = subprocess.run(["pw-cli", "ls", "Metadata"], env=self.env, capture_output=True,
                                text=True, timeout=EVENTUALLY, check=False)
        return 'metadata.name = "default"' in listed.stdout

    def start(self, argv, stdout=subprocess.DEVNULL, env=None):
        p = subprocess.Popen(argv, env=env or self.env, stdin=subprocess.DEVNULL, stdout=stdout,
                             stderr=subprocess.DEVNULL)
        self.processes.append(p)
        return p

    def start_bus(self, portal):
        accessibility = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
             "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"],
            capture_output=True, text=True, check=True).stdout.split("'")[1]
        conf = os.path.join(self.dir, "bus.conf")
        with open(conf, "w") as f:
            f.write(f"<busconfig><type>session</type><listen>unix:path={self.dir}/bus</listen>"
                    "<auth>EXTERNAL</auth><policy context=\"default\">"
                    "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
                    "</policy></busconfig>\n")
        self.start(["dbus-daemon", "--config-file=" + conf, "--nofork"])
        eventually("the bus", lambda: os.path.exists(os.path.join(self.dir, "bus")))
        homes = {}
        for name in ("DATA", "CONFIG", "STATE", "CACHE"):
            homes[f"XDG_{name}_HOME"] = os.path.join(self.dir, name.lower())
            os.mkdir(homes[f"XDG_{name}_HOME"], 0o700)
        bus = dict(DBUS_SESSION_BUS_ADDRESS=f"unix:path={self.dir}/bus",
                   AT_SPI_BUS_ADDRESS=accessibility)
        self.env.update(bus, **homes)
        self.program_env.update(bus)
        if portal:
            self.program_env["GLYPHCAM_PORTAL"] = "1"

    def name_owned(self, name):
        # Asked of the bus, so that asking starts nothing.
        reply = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name],
            env=self.env, capture_output=True, text=True).stdout
        return "true" in reply

    def start_portal(self, test):
        """The camera portal on the session's bus: the permission store,
        xdg-desktop-portal, and a dialog of the desktop's that grants."""
        desktop, dialog = "glyphcamtest", "org.freedesktop.impl.portal.desktop.glyphcamtest"
        portals = os.path.join(self.dir, "portals")
        os.mkdir(portals, 0o700)
        with open(os.path.join(portals, desktop + ".portal"), "w") as f:
            f.write(f"[portal]\nDBusName={dialog}\n"
                    f"Interfaces=org.freedesktop.impl.portal.Access;\nUseIn={desktop}\n")
        self.start(["/usr/libexec/xdg-permission-store", "--replace"])
        eventually("the permission store",
                   lambda: self.name_owned("org.freedesktop.impl.portal.PermissionStore"))
        self.dialog_out = open(os.path.join(test.dir, "portal_access.out"), "w+")
        self.start([PORTAL_ACCESS, dialog, "grant"], stdout=self.dialog_out)
        eventually("the desktop's dialog", lambda: self.name_owned(dialog))
        env = dict(self.env, XDG_DESKTOP_PORTAL_DIR=portals, XDG_CURRENT_DESKTOP=desktop)
        self.start(["/usr/libexec/xdg-desktop-portal", "--replace"], env=env)
        eventually("the portal", lambda: self.name_owned("org.freedesktop.portal.Desktop"))

    def portal_asked(self):
        return written(self.dialog_out).count("asked ")

    def camera_said(self):
        return written(self.camera_out)

    def command(self, line):
        """A command to the camera, once it has taken it."""
        acks = self.camera_said().count("ack ")
        with open(os.path.join(self.dir, "control"), "w") as f:
            f.write(line + "\n")
        eventually("the camera to take " + line,
                   lambda: self.camera_said().count("ack ") > acks)

    def stop(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=EVENTUALLY)
        self.camera_out.close()
        if hasattr(self, "dialog_out"):
            self.dialog_out.close()


def change_on_pipewire(dialog, run, pw):
    """Brightness 20 and Power Line Frequency 60 Hz in the dialog; returns,
    for a time-out, what tells where the slider stands and what glyphcam and
    the camera said."""
    slider = widget(dialog, "slider", "Brightness").queryValue()
    slider.currentValue = 20
    choose(dialog, "Power Line Frequency", "60 Hz")
    return lambda: (f"slider at {slider.currentValue}\nglyphcam said:\n{run.stderr()}"
                    f"the camera said:\n{pw.camera_said()}")


@unittest.skipUnless(PW_CAMERA, "the PipeWire tests are not built")
class PipeWireSettingsDialog(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="glyphcam-dialog-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.xdg = os.path.join(self.dir, "xdg")

    def test_ok_on_a_pipewire_camera_is_kept_and_applied_at_the_next_start(self):
        # Directly, and through the camera portal (granted), whose connection
        # the session manager gives the camera node alone: controls are
        # listed and set through it all the same.
        top = self.dir
        for portal in (False, True):
            if portal and not PORTAL_ACCESS:
                continue
            with self.subTest(portal=portal):
                self.dir = os.path.join(top, "portal" if portal else "direct")
                os.mkdir(self.dir)
                self.xdg = os.path.join(self.dir, "xdg")
                self.check_ok_kept_and_applied(portal)

    def check_ok_kept_and_applied(self, portal):
        pw = PipeWireSession(self, portal)
        env = pw.program_env
        if portal:
            pw.start_portal(self)
        run = Run(self, ["--settings"], env=env)
        dialog = run.dialog()
        # The node says what its controls hold (as PipeWire's Video4Linux
        # nodes do from 0.3.71): no line about the values shown.
        note = pyatspi.findDescendant(
            dialog, lambda a: a is not None and a.getRoleName() == "label"
            and "PipeWire" in a.name)
        self.assertIsNone(note, note and note.name)
        said = change_on_pipewire(dialog, run, pw)
        eventually("Brightness on the camera", lambda: "set Brightness 20\n" in pw.camera_said(),
                   detail=said)
        eventually("Power Line Frequency on the camera",
                   lambda: "set Power Line Frequency 2\n" in pw.camera_said(), detail=said)
        press(dialog, "OK")
        stored = eventually("the stored settings", lambda: stored_settings(self.xdg))
        # The node's Video4Linux device is not there (and through the portal
        # the connection cannot see which program made the node): the node
        # is not taken as that device's, and its controls are kept as the
        # node's own.
        if portal:
            self.assertEqual(pw.portal_asked(), 1)
        self.assertIn(20, stored.values(), stored)
        self.assertIn(2, stored.values(), stored)
        self.assertNotIn(BRIGHTNESS, stored)
        self.assertEqual(run.quit_bar_window(), 0, run.stderr())
        run.stop()

        again = Run(self, [], env=env)
        eventually("Brightness applied at start",
                   lambda: pw.camera_said().count("set Brightness 20\n") >= 2)
        self.assertEqual(again.quit_bar_window(), 0, again.stderr())
        again.stop()
        pw.stop()

    def test_cancel_on_a_pipewire_camera_puts_every_control_back_and_stores_nothing(self):
        pw = PipeWireSession(self, False)
        run = Run(self, ["--settings"], env=pw.program_env)
        dialog = run.dialog()
        said = change_on_pipewire(dialog, run, pw)
        eventually("the changes on the camera",
                   lambda: "set Power Line Frequency 2\n" in pw.camera_said(), detail=said)
        press(dialog, "Cancel")
        # Put back as the dialog showed them: the node's defaults, its
        # Video4Linux device being absent here.
        last = {}

        def put_back():
            for line in pw.camera_said().splitlines():
                if line.startswith("set "):
                    name, value = line[4:].rsplit(" ", 1)
                    last[name] = int(value)
            return last.get("Brightness") == 0 and last.get("Power Line Frequency") == 1

        eventually("every control put back", put_back, detail=said)
        self.assertEqual(run.quit_bar_window(), 0, run.stderr())
        self.assertEqual(run.stdout(), NOTHING_STORED + "error in  dialogue\n" + NOTHING_STORED)
        self.assertIsNone(stored_settings(self.xdg))
        run.stop()
        pw.stop()

    def test_names_a_node_gives_reach_the_dialog_as_text(self):
        """A node that names its controls and menu entries with escape
        sequences, bells, carriage returns, a byte that is no text and a
        character across the 64th byte: every row shows them, to the eye and
        to assistive technology, as text without controls, and nothing is
        said about them on standard error but escaped bytes."""
        pw = PipeWireSession(self, False)
        pw.command("hostile names")
        run = Run(self, ["--settings"], env=pw.program_env)
        dialog = run.dialog()
        r = "\ufffd"
        want = {
            r + "]52;c;aGk=" + r + "Brightness",
            "Power" + r + "Line" + r + "[2J" + r + "[H Frequency",
            "White Balance, Automatic, White Balance, Automatic, White Balan",
            "Disabled" + r + "]52;c;aGk=" + r,
            "50 " + r + "Hz",
            "60" + r + "Hz",
        }
        texts = eventually("every row", lambda: want <= set(shown_texts(dialog)) and
                           shown_texts(dialog), detail=lambda: repr(shown_texts(dialog)))
        self.assertEqual([t for t in texts if has_controls(t)], [])
        choose(dialog, "Power" + r + "Line" + r + "[2J" + r + "[H Frequency", "60" + r + "Hz")
        eventually("Power Line Frequency on the camera",
                   lambda: "set Power Line Frequency 2\n" in pw.camera_said())
        press(dialog, "OK")
        self.assertEqual(run.quit_bar_window(), 0, run.stderr())
        self.assertEqual([l for l in run.stderr().splitlines() if has_controls(l)], [])
        self.assertNotIn("Pango", run.stderr())
        run.stop()
        pw.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
