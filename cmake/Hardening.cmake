# The hardening flags of Debian's dpkg-buildflags, for every program of the build: position
# independent executables, the stack protector, a read-only relocation table bound at start
# (RELRO with BIND_NOW), and the fortified C library functions where the build optimises.
option(VELLUMARK_HARDENING "Build with Debian's hardening flags (PIE, stack protector, RELRO, BIND_NOW, fortify)" ON)
if(NOT VELLUMARK_HARDENING)
    return()
endif()

include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# With that, the static libraries are compiled as for a shared library (-fPIC), where the dynamic
# linker could put another definition in place of any global function: the compiler then neither
# inlines a call to one nor binds it locally, even within its own file. Nothing of ours is ever
# interposed (every library is linked into its program), so calls are left to the optimiser as
# in the programs' own -fPIE code. The filter's search, whose helpers stay out of line otherwise,
# runs about a quarter fewer instructions for it.
add_compile_options(-fno-semantic-interposition)
add_compile_options(-fstack-protector-strong)
add_link_options(LINKER:-z,relro LINKER:-z,now)

# _FORTIFY_SOURCE needs the optimiser: at -O0 glibc warns that it does nothing, and warnings are
# errors. It is left out under the sanitizers, whose checks the fortified functions would go
# around, and where the flags given define it already (with another level, a second definition
# would be a warning too).
if(NOT "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_RELEASE} ${CMAKE_CXX_FLAGS_RELWITHDEBINFO}" MATCHES "_FORTIFY_SOURCE|-fsanitize=")
    add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()
