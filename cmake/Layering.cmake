# Public include folders that expose only what a target's dependents may include.
#
# The tree's root is on no include path. Each library target gets a folder of its own in the
# build, include/<target>/, holding links to the source folders (or single headers) it owns, at
# their paths from the root: zcr_platform's holds platform -> <source>/platform, so
# "platform/storage/Files.h" is found by whatever links zcr_platform, and "logging/CRLogger.h" only by
# what links zcr_logging. An include of anything a target does not link fails to compile. The
# rules between folders that one target holds (utilities/source and the framework) and the
# spelling from the root are checked by tests/layering/check_includes.py, which CTest runs.

set(ZCR_INCLUDE_ROOT "${CMAKE_BINARY_DIR}/include")

# zcr_include_folder(<name> <path>...): include/<name>/ holding a link to each <path> (a folder
# or a file, from the tree's root); its location in ZCR_INCLUDE_FOLDER_<name>.
function(zcr_include_folder name)
  set(root "${ZCR_INCLUDE_ROOT}/${name}")
  foreach(path ${ARGN})
    if(NOT EXISTS "${CMAKE_SOURCE_DIR}/${path}")
      message(FATAL_ERROR "zcr_include_folder(${name}): no ${path} in the tree")
    endif()
    get_filename_component(parent "${root}/${path}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${CMAKE_SOURCE_DIR}/${path}" "${root}/${path}" SYMBOLIC)
  endforeach()
  set(ZCR_INCLUDE_FOLDER_${name} "${root}" PARENT_SCOPE)
endfunction()

# zcr_public_headers(<target> <path>...): the target's own include folder, public, so it and
# whatever links it include <path>/... spelled from the tree's root.
function(zcr_public_headers target)
  zcr_include_folder(${target} ${ARGN})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${ZCR_INCLUDE_FOLDER_${target}}")
  else()
    target_include_directories(${target} PUBLIC "${ZCR_INCLUDE_FOLDER_${target}}")
  endif()
endfunction()
