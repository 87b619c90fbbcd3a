# Installs the build into a scratch prefix and checks that the program, the supervisor of its
# child processes (beside it, where the program looks for it), its desktop entry and its icons
# are there: cmake -DBUILD_DIR=<build> -DPREFIX=<scratch> -P check_install.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
set(missing "")
foreach(path bin/quarrin bin/proc-warden share/applications/com.quarrin.desktop.desktop
             share/icons/hicolor/16x16/apps/com.quarrin.desktop.png
             share/icons/hicolor/256x256/apps/com.quarrin.desktop.png)
  if(NOT EXISTS ${PREFIX}/${path})
    list(APPEND missing ${path})
  endif()
endforeach()
foreach(program quarrin proc-warden)
  if(EXISTS ${PREFIX}/bin/${program})
    execute_process(COMMAND test -x ${PREFIX}/bin/${program} RESULT_VARIABLE not_executable)
    if(NOT not_executable EQUAL 0)
      list(APPEND missing "bin/${program} (not executable)")
    endif()
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
if(missing)
  message(FATAL_ERROR "not installed: ${missing}")
endif()
