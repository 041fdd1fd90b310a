# Windows (cross build with MinGW-w64): the libraries from scripts/build-mingw-deps, all
# static, given the target names the rest of the build links against.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00
                        CURL_STATICLIB)

# nlohmann-json: one header.
find_path(KF_JSON_INCLUDE nlohmann/json.hpp REQUIRED)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${KF_JSON_INCLUDE}")

# cpp-httplib: the single header (the loopback fake service of the tests), under the name
# the Linux build's pkg-config target has.
find_path(KF_HTTPLIB_INCLUDE httplib.h REQUIRED)
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
set_target_properties(PkgConfig::HTTPLIB PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${KF_HTTPLIB_INCLUDE}"
                      INTERFACE_LINK_LIBRARIES "ws2_32;crypt32")

# ICU: the common library and the trimmed data only.
find_path(KF_ICU_INCLUDE unicode/uchar.h REQUIRED)
find_library(KF_ICU_UC icuuc REQUIRED)
find_library(KF_ICU_DATA icudt REQUIRED)
add_library(kf_icu INTERFACE)
target_include_directories(kf_icu INTERFACE "${KF_ICU_INCLUDE}")
target_link_libraries(kf_icu INTERFACE "${KF_ICU_UC}" "${KF_ICU_DATA}")
target_compile_definitions(kf_icu INTERFACE U_STATIC_IMPLEMENTATION)
set(KF_ICU_LIBS kf_icu)

# libarchive's static library wants LIBARCHIVE_STATIC in its readers, and zlib.
find_library(KF_ZLIB z REQUIRED)
set_property(TARGET LibArchive::LibArchive APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC)
set_property(TARGET LibArchive::LibArchive APPEND PROPERTY INTERFACE_LINK_LIBRARIES "${KF_ZLIB};bcrypt;advapi32")
