# What the toolkit links against: freeglut, OpenGL with GLU and GLX, GLEW's
# extension query, GLib (preferences) and GIO (the camera portal, over
# D-Bus), libturbojpeg (cameras' JPEG frames), libudev (camera hotplug), threads
# (the capture worker) and X11. The installed package's config file looks
# for the same set (glyphcamConfig.cmake.in), since a program linking the
# static library needs them too.
find_package(OpenGL REQUIRED COMPONENTS OpenGL GLX)
find_package(GLUT REQUIRED)
find_package(X11 REQUIRED)
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::GLEW)
    pkg_check_modules(GLEW REQUIRED IMPORTED_TARGET glew)
endif()
if(NOT TARGET PkgConfig::GLIB)
    pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
endif()
# gio-unix: the portal hands its PipeWire connection over as a file
# descriptor, read from the reply's descriptor list.
if(NOT TARGET PkgConfig::GIO)
    pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-unix-2.0)
endif()
if(NOT TARGET PkgConfig::UDEV)
    pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
endif()
find_package(Threads REQUIRED)
if(NOT TARGET PkgConfig::TURBOJPEG)
    pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
endif()

# Everything the platform stand-ins link against.
set(GLYPHCAM_PLATFORM_DEPS
    OpenGL::GL OpenGL::GLX PkgConfig::GLEW PkgConfig::GLIB PkgConfig::GIO PkgConfig::TURBOJPEG PkgConfig::UDEV
    X11::X11 Threads::Threads)
