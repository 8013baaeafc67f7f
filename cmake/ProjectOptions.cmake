# One INTERFACE target carries the language standard, the warnings and the
# defines that every target of the project shares.
add_library(project_options INTERFACE)
target_compile_features(project_options INTERFACE cxx_std_20)
target_compile_options(project_options INTERFACE
    $<$<CXX_COMPILER_ID:GNU,Clang>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
                                   -Woverloaded-virtual -Wnull-dereference -Wformat=2>)
# Every conversion between QString and 8-bit text must name its encoding: the
# system crosses UTF-16, the locale's codeset and UTF-8 at several boundaries.
target_compile_definitions(project_options INTERFACE
    QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII QT_NO_CAST_FROM_BYTEARRAY
    QT_NO_URL_CAST_FROM_STRING QT_USE_QSTRINGBUILDER)

if(KEEPASSTOVLT_SANITIZE)
    target_compile_options(project_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                     -fno-sanitize-recover=undefined)
    target_link_options(project_options INTERFACE -fsanitize=address,undefined)
endif()

# The version comes from project(VERSION) alone; the programs that print it and
# the tests that check it link this target.
add_library(project_version INTERFACE)
target_compile_definitions(project_version INTERFACE KEEPASSTOVLT_VERSION="${PROJECT_VERSION}")
