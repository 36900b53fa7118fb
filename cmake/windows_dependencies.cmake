# The Windows build's libraries (cmake/windows-x64.cmake): every one from the
# prefix that scripts/windows/deps.sh builds from Debian's sources, linked
# statically into one .exe, under the same target names the Linux build gets
# from find_package, so no other CMake file tells the platforms apart.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET GLOBAL gmime-3.0)
pkg_check_modules(UCHARDET REQUIRED IMPORTED_TARGET GLOBAL uchardet)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET GLOBAL glib-2.0)
pkg_check_modules(MB_OPENSSL REQUIRED IMPORTED_TARGET GLOBAL libssl libcrypto)
pkg_check_modules(MB_SQLITE REQUIRED IMPORTED_TARGET GLOBAL sqlite3)
pkg_check_modules(MB_LIBXML2 REQUIRED IMPORTED_TARGET GLOBAL libxml-2.0)
# OpenSSL 3's random numbers come from Windows' BCrypt, which its .pc file
# leaves out of the static link line.
set_property(TARGET PkgConfig::MB_OPENSSL APPEND PROPERTY INTERFACE_LINK_LIBRARIES bcrypt ws2_32 crypt32)
add_library(OpenSSL::SSL ALIAS PkgConfig::MB_OPENSSL)
add_library(OpenSSL::Crypto ALIAS PkgConfig::MB_OPENSSL)
add_library(SQLite::SQLite3 ALIAS PkgConfig::MB_SQLITE)
add_library(LibXml2::LibXml2 ALIAS PkgConfig::MB_LIBXML2)

# Boost: the prefix holds a copy of Debian's Boost 1.81 headers; Boost.JSON's
# compiled part is built here once (Debian packages no Windows library).
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
target_include_directories(Boost::headers SYSTEM INTERFACE ${MB_WINDOWS_PREFIX}/include)
add_library(mb_boost_json STATIC ${CMAKE_SOURCE_DIR}/cmake/boost_json_src.cpp)
target_link_libraries(mb_boost_json PUBLIC Boost::headers)
target_compile_definitions(mb_boost_json PUBLIC BOOST_JSON_NO_LIB)
add_library(Boost::json ALIAS mb_boost_json)

# Windows 10 and later; windows.h without its min/max macros, which would
# break std::min and std::max.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# Asio and Beast instantiate more sections than the default COFF object allows.
add_compile_options(-Wa,-mbig-obj)
# One self-contained .exe: the C and C++ runtimes and winpthreads included.
add_link_options(-static)
