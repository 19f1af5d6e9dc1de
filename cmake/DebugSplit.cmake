# Splits the debug information from the installed programs and shared objects the way Debian
# packages do. Run by the install step (cmake -P semantics, variables set by the caller):
#   ZCR_SPLIT_MODE   strip: strip each ELF file under ZCR_SPLIT_ROOTS in place, keeping a
#                    .gnu_debuglink to its debug file's name
#                    debug: write each ELF file's debug information under ZCR_SPLIT_ROOTS to
#                    ZCR_SPLIT_DEBUG_DIR/.build-id/<first two hex digits>/<rest>.debug
#   ZCR_SPLIT_ROOTS  files or folders (searched whole), ";"-separated
#   ZCR_SPLIT_DEBUG_DIR  (debug) the folder that gets .build-id/
#   ZCR_OBJCOPY, ZCR_READELF  the binutils programs
# objcopy --only-keep-debug gives the same bytes from the same file, so the debug link's CRC that
# the strip step computes from its own copy matches the file the debug step installs.

cmake_minimum_required(VERSION 3.25)  # also: a link (Versions/Current) is not followed as a second copy

function(zcr_elf_files out)
  set(files)
  foreach(root ${ZCR_SPLIT_ROOTS})
    if(IS_DIRECTORY "${root}")
      file(GLOB_RECURSE found LIST_DIRECTORIES false "${root}/*")
    elseif(EXISTS "${root}")
      set(found "${root}")
    else()
      set(found)
    endif()
    foreach(path ${found})
      if(IS_SYMLINK "${path}" OR IS_DIRECTORY "${path}")
        continue()
      endif()
      file(READ "${path}" magic LIMIT 4 HEX)
      if(magic STREQUAL "7f454c46")
        list(APPEND files "${path}")
      endif()
    endforeach()
  endforeach()
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

function(zcr_build_id path out)
  execute_process(COMMAND "${ZCR_READELF}" -n "${path}" OUTPUT_VARIABLE notes
                  RESULT_VARIABLE status ERROR_QUIET)
  set(id "")
  if(status EQUAL 0 AND notes MATCHES "Build ID: ([0-9a-f]+)")
    set(id "${CMAKE_MATCH_1}")
  endif()
  set(${out} "${id}" PARENT_SCOPE)
endfunction()

function(zcr_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "debug split: ${ARGN} failed: ${error}")
  endif()
endfunction()

zcr_elf_files(files)
foreach(path ${files})
  zcr_build_id("${path}" id)
  if(id STREQUAL "")
    message(STATUS "debug split: ${path} has no build id; left as it is")
    continue()
  endif()
  string(SUBSTRING "${id}" 0 2 head)
  string(SUBSTRING "${id}" 2 -1 rest)
  if(ZCR_SPLIT_MODE STREQUAL "debug")
    set(target "${ZCR_SPLIT_DEBUG_DIR}/.build-id/${head}/${rest}.debug")
    file(MAKE_DIRECTORY "${ZCR_SPLIT_DEBUG_DIR}/.build-id/${head}")
    message(STATUS "Installing: ${target}")
    zcr_run("${ZCR_OBJCOPY}" --only-keep-debug --compress-debug-sections=none "${path}" "${target}")
    file(CHMOD "${target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  elseif(ZCR_SPLIT_MODE STREQUAL "strip")
    # A file stripped before (a second install over the same prefix) has no debug information left
    # to split; its link is kept.
    execute_process(COMMAND "${ZCR_READELF}" -S -W "${path}" OUTPUT_VARIABLE sections ERROR_QUIET)
    if(NOT sections MATCHES "\\.debug_info")
      continue()
    endif()
    string(RANDOM LENGTH 12 tag)
    set(scratch "${path}.split-${tag}")
    file(MAKE_DIRECTORY "${scratch}")
    set(debug "${scratch}/${rest}.debug")
    zcr_run("${ZCR_OBJCOPY}" --only-keep-debug --compress-debug-sections=none "${path}" "${debug}")
    message(STATUS "Stripping: ${path}")
    zcr_run("${ZCR_OBJCOPY}" --strip-debug --strip-unneeded --remove-section=.comment
            "--add-gnu-debuglink=${debug}" "${path}")
    file(REMOVE_RECURSE "${scratch}")
  else()
    message(FATAL_ERROR "debug split: ZCR_SPLIT_MODE must be strip or debug")
  endif()
endforeach()
