# The project's layers, and the two checks that keep them: the configure step fails on a link to a
# library of a higher level, and the build fails on an include of a library that is not linked.

# The folders of the libraries, bottom up, as docs/architecture.md draws them. A library's level
# is that of the folder its CMakeLists.txt lies in or under, the nearest one listed: everything
# under worker/ is the one worker library. host/sdk holds headers only, the SDK surface that the
# host's runtime and script engine implement.
set(BRIMVAULT_LEVELS
    platform
    host/sdk
    host/runtime
    host/script
    src/support
    src/net
    src/paths
    src/farm
    src/job/core
    src/render
    src/job
    src/daemon
    src/fpwrapper
    src/plugin
    host/app
    worker)
set(_brimvault_sdk_folder host/sdk)
set(_brimvault_sdk_implementers host/runtime host/script)

# _brimvault_folder_of(<out> <path relative to the project>): the level folder that holds the
# path, or "" when it lies in none.
function(_brimvault_folder_of out path)
  set(best "")
  foreach(folder IN LISTS BRIMVAULT_LEVELS)
    string(LENGTH "${folder}" length)
    string(LENGTH "${best}" best_length)
    if((path STREQUAL folder OR path MATCHES "^${folder}/") AND length GREATER best_length)
      set(best "${folder}")
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# _brimvault_targets(<out> <dir>): the targets made in <dir> and its subdirectories.
function(_brimvault_targets out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _brimvault_targets(more ${subdir})
    list(APPEND targets ${more})
  endforeach()
  set(${out} "${targets}" PARENT_SCOPE)
endfunction()

# _brimvault_links(<out> <target>): the project targets the target links, generator expressions
# such as $<LINK_LIBRARY:WHOLE_ARCHIVE,x> and $<LINK_ONLY:x> looked through.
function(_brimvault_links out target)
  get_target_property(type ${target} TYPE)
  set(entries "")
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(direct ${target} LINK_LIBRARIES)
    if(direct)
      list(APPEND entries ${direct})
    endif()
  endif()
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  if(interface)
    list(APPEND entries ${interface})
  endif()
  set(links "")
  foreach(entry IN LISTS entries)
    string(REGEX MATCHALL "[A-Za-z0-9_.+-]+" names "${entry}")
    foreach(name IN LISTS names)
      get_property(folder GLOBAL PROPERTY _brimvault_folder_${name})
      if(folder)
        list(APPEND links ${name})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES links)
  set(${out} "${links}" PARENT_SCOPE)
endfunction()

# brimvault_check_layers(): run once every target exists. Fails on an upward link, and adds the
# build step include_check, which fails on an include the including library may not use.
function(brimvault_check_layers)
  _brimvault_targets(all ${PROJECT_SOURCE_DIR})
  set(checked "")
  foreach(target IN LISTS all)
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${dir})
    _brimvault_folder_of(folder "${dir}")
    if(folder)
      list(FIND BRIMVAULT_LEVELS ${folder} level)
      set_property(GLOBAL PROPERTY _brimvault_folder_${target} ${folder})
      set_property(GLOBAL PROPERTY _brimvault_level_${target} ${level})
      list(APPEND checked ${target})
    endif()
  endforeach()

  # Links: each points to the library's own folder or to a lower level.
  foreach(target IN LISTS checked)
    get_property(folder GLOBAL PROPERTY _brimvault_folder_${target})
    get_property(level GLOBAL PROPERTY _brimvault_level_${target})
    _brimvault_links(links ${target})
    set_property(GLOBAL PROPERTY _brimvault_links_${target} ${links})
    foreach(link IN LISTS links)
      get_property(link_folder GLOBAL PROPERTY _brimvault_folder_${link})
      get_property(link_level GLOBAL PROPERTY _brimvault_level_${link})
      if(link_level GREATER level)
        message(FATAL_ERROR "${target} (${folder}/) links ${link} (${link_folder}/), a library of "
                            "a higher level; see cmake/layer_check.cmake for the levels")
      endif()
    endforeach()
  endforeach()

  # Includes: each folder may use its own headers and those of the folders its libraries reach
  # through their links; the SDK headers go with the libraries that implement them, and may use
  # the folders below them.
  set(rules "")
  set(sources "")
  foreach(folder IN LISTS BRIMVAULT_LEVELS)
    if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${folder})
      continue()
    endif()
    set(reached "")
    set(queue "")
    foreach(target IN LISTS checked)
      get_property(target_folder GLOBAL PROPERTY _brimvault_folder_${target})
      if(target_folder STREQUAL folder)
        list(APPEND queue ${target})
      endif()
    endforeach()
    if(queue)
      set(allowed ${folder})
      while(queue)
        list(POP_FRONT queue target)
        if(NOT target IN_LIST reached)
          list(APPEND reached ${target})
          get_property(target_folder GLOBAL PROPERTY _brimvault_folder_${target})
          list(APPEND allowed ${target_folder})
          get_property(links GLOBAL PROPERTY _brimvault_links_${target})
          list(APPEND queue ${links})
        endif()
      endwhile()
      foreach(implementer IN LISTS _brimvault_sdk_implementers)
        if(implementer IN_LIST allowed)
          list(APPEND allowed ${_brimvault_sdk_folder})
        endif()
      endforeach()
    elseif(folder STREQUAL _brimvault_sdk_folder)
      list(FIND BRIMVAULT_LEVELS ${folder} level)
      list(SUBLIST BRIMVAULT_LEVELS 0 ${level} allowed)
      list(APPEND allowed ${folder})
    else()
      # Not built in this configuration.
      continue()
    endif()
    list(REMOVE_DUPLICATES allowed)
    string(REPLACE ";" "," allowed "${allowed}")
    list(APPEND rules "${folder}=${allowed}")
    file(GLOB_RECURSE folder_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.h
         ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
    list(APPEND sources ${folder_sources})
  endforeach()
  list(REMOVE_DUPLICATES sources)

  set(rules_file ${CMAKE_BINARY_DIR}/include_rules.txt)
  string(REPLACE ";" "\n" rules_text "${rules}")
  file(CONFIGURE OUTPUT ${rules_file} CONTENT "${rules_text}\n")
  set(stamp ${CMAKE_BINARY_DIR}/include_check.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DRULES=${rules_file} -DSTAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/include_check.cmake
    DEPENDS ${sources} ${rules_file} ${PROJECT_SOURCE_DIR}/cmake/include_check.cmake
    COMMENT "Checking that every include names a library its includer may use"
    VERBATIM)
  add_custom_target(include_check ALL DEPENDS ${stamp})
endfunction()
