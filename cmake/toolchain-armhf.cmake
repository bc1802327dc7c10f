# Cross build for the hub: 32-bit ARM Linux, hard-float (Debian "armhf").
#
#   cmake -S . -B build/armhf -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake ...
#
# Uses Debian 12's cross compiler (g++-arm-linux-gnueabihf) and the armhf
# libraries installed beside the native ones through multiarch
# (dpkg --add-architecture armhf; libgtest-dev:armhf,
# libgmock-dev:armhf, libstdc++6:armhf). `bash scripts/setup.sh arm` installs
# all of it. There is no separate sysroot: armhf headers and libraries live
# in /usr/lib/arm-linux-gnueabihf and /usr/include, which the Debian cross
# compiler searches by itself.
#
# Programs built here run on this machine under qemu-user: CTest and
# gtest_discover_tests start them through CMAKE_CROSSCOMPILING_EMULATOR; a
# program that a test starts itself (meshprobe-emu) needs the kernel's
# binfmt_misc entry for ARM (qemu-user-static + binfmt-support register it).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(MESHPROBE_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${MESHPROBE_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MESHPROBE_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${MESHPROBE_TRIPLET})
# Everything is built with this one compiler, so GCC's notes about the ARM
# argument-passing change of GCC 7.1 (-Wpsabi) concern no code we link.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# Look for libraries, headers and CMake packages among the armhf multiarch
# files (the cross compiler's own tree first), for programs on the build
# machine.
set(CMAKE_FIND_ROOT_PATH /usr/${MESHPROBE_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only the armhf .pc files, never the
# build machine's amd64 ones.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${MESHPROBE_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Run armhf programs (tests, test discovery) under qemu-user. The multiarch
# armhf C library (libc6:armhf, /lib/ld-linux-armhf.so.3) is installed, so
# qemu needs no -L prefix and finds the same libraries that a program started
# through binfmt finds.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(MESHPROBE_QEMU_ARM NAMES qemu-arm qemu-arm-static)
  if(MESHPROBE_QEMU_ARM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${MESHPROBE_QEMU_ARM})
  endif()
endif()

