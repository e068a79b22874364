# One static library per layer. A layer's sources are compiled from a folder of its own in the
# build tree (build/<preset>/layers/<library>/) that mirrors exactly what the layer may see, its
# own folders and files and those of the layers below it, one link per file (a link per folder
# would let "../" step out into the real tree). From there an include that goes up a layer, by
# name ("managers/audio.hpp") or by a way round ("../managers/audio.hpp"), names no file, and the
# build stops. Diagnostics name the linked path, which is the source file.
# tests/core/layering_check.py proves it for every layer.

set(QH_LAYER_DIR ${CMAKE_BINARY_DIR}/layers)
set(QH_LAYERED_SOURCES "")
set(QH_LAYER_PCH "")

# qh_add_layer(<library> [BELOW <lower layer>] SEES <path>... SOURCES <path or glob>...)
#   SEES     folders and files (relative to the source folder) the layer sees under their own names
#   SOURCES  the layer's sources: a file, or a glob searched recursively below its folder
# Every layer's sources are gathered in QH_LAYERED_SOURCES.
function(qh_add_layer target)
  cmake_parse_arguments(ARG "" "BELOW" "SEES;SOURCES" ${ARGN})
  set(root ${QH_LAYER_DIR}/${target})
  file(MAKE_DIRECTORY ${root})

  # The links: what the layer sees, and nothing left over from an earlier configuration.
  set(links "")
  foreach(path ${ARG_SEES})
    get_filename_component(name ${path} NAME)
    if(IS_SYMLINK ${root}/${name} AND IS_DIRECTORY ${root}/${name})
      file(REMOVE ${root}/${name})  # a whole-folder link: removes the link, not the folder
    endif()
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${path})
      file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/${path}
        ${CMAKE_SOURCE_DIR}/${path}/*)
      foreach(file ${files})
        get_filename_component(folder ${root}/${name}/${file} DIRECTORY)
        file(MAKE_DIRECTORY ${folder})
        file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${path}/${file} ${root}/${name}/${file} SYMBOLIC)
        list(APPEND links ${root}/${name}/${file})
      endforeach()
    else()
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${path} ${root}/${name} SYMBOLIC)
      list(APPEND links ${root}/${name})
    endif()
  endforeach()

  set(found "")
  foreach(pattern ${ARG_SOURCES})
    if(pattern MATCHES "[*?]")
      file(GLOB_RECURSE matched CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${pattern})
      list(APPEND found ${matched})
    else()
      list(APPEND found ${CMAKE_SOURCE_DIR}/${pattern})
    endif()
  endforeach()
  # The Windows backends belong to the Windows build only (cmake/windows/QhWindows.cmake).
  list(FILTER found EXCLUDE REGEX "/src/platform/windows/")
  set(sources "")
  foreach(file ${found})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${file})
    string(REGEX REPLACE "^src/" "" rel ${rel})
    if(NOT ${root}/${rel} IN_LIST links)
      # A single file beside the folders: the layer sees it through a link of its own.
      file(CREATE_LINK ${file} ${root}/${rel} SYMBOLIC)
      list(APPEND links ${root}/${rel})
    endif()
    list(APPEND sources ${root}/${rel})
    set_property(GLOBAL PROPERTY QH_COMPILED_AS:${file} ${root}/${rel})
  endforeach()

  file(GLOB_RECURSE entries ${root}/*)
  foreach(entry ${entries})
    if(IS_SYMLINK ${entry} AND NOT entry IN_LIST links)
      file(REMOVE ${entry})
    endif()
  endforeach()

  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PRIVATE ${root})
  target_compile_options(${target} PRIVATE ${QH_WARNINGS})
  if(ARG_BELOW)
    target_link_libraries(${target} PUBLIC ${ARG_BELOW})
    qh_reuse_pch(${target} ${QH_LAYER_PCH})
  else()
    target_link_libraries(${target} PUBLIC qh_deps)
    qh_use_pch(${target})
    set(QH_LAYER_PCH ${target} PARENT_SCOPE)
  endif()
  set(QH_LAYERED_SOURCES ${QH_LAYERED_SOURCES} ${found} PARENT_SCOPE)
endfunction()

# qh_compiled_source(<var> <source>): the path a source is compiled from (for source properties):
# its layer's link, or the source itself in the top library.
function(qh_compiled_source var source)
  get_property(path GLOBAL PROPERTY QH_COMPILED_AS:${source})
  if(NOT path)
    set(path ${source})
  endif()
  set(${var} ${path} PARENT_SCOPE)
endfunction()
