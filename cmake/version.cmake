# Two versions, each with one home.
#
# The Python package's version is the one in pyproject.toml. scikit-build-core
# passes it in as SKBUILD_PROJECT_VERSION; a plain CMake build reads the file.
if(DEFINED SKBUILD_PROJECT_VERSION)
  set(SORVANTA_PACKAGE_VERSION "${SKBUILD_PROJECT_VERSION}")
else()
  file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../pyproject.toml" _sorvanta_version_line
    REGEX "^version = \"[^\"]+\"$" LIMIT_COUNT 1)
  string(REGEX REPLACE "^version = \"([^\"]+)\"$" "\\1" SORVANTA_PACKAGE_VERSION "${_sorvanta_version_line}")
  unset(_sorvanta_version_line)
  if(NOT SORVANTA_PACKAGE_VERSION)
    message(FATAL_ERROR "cannot read the package version from pyproject.toml")
  endif()
endif()

# The library's own version (what SorvantaComms and FlashTool report); it moves
# independently of the package's.
set(SORVANTA_LIBRARY_VERSION "0.2.8")

# Gives <target> the header "version.h" with both versions (kPackageVersion,
# kLibraryVersion), generated into the build tree.
function(sorvanta_add_version_header target)
  set(dir "${PROJECT_BINARY_DIR}/generated/version")
  configure_file("${PROJECT_SOURCE_DIR}/src/version.h.in" "${dir}/version.h" @ONLY)
  target_sources(${target} PRIVATE "${dir}/version.h")
  target_include_directories(${target} PUBLIC "${dir}")
endfunction()
