# The application as a Linux desktop installs it: the executable with its two tools beside it, a
# menu entry named after the identifier, hicolor icons and AppStream metadata.
#
#   cmake --install build --prefix P
#     P/lib/korvex/korvex               the executable
#     P/lib/korvex/kx-reaper            the reaper every tool runs under
#     P/lib/korvex/yt-dlp, ffmpeg       links to the packaged tools (see below)
#     P/bin/korvex                      a link to the executable
#     P/share/applications/com.korvex.app.desktop
#     P/share/icons/hicolor/<size>/apps/com.korvex.app.png
#     P/share/metainfo/com.korvex.app.metainfo.xml
#
# The tools shipped beside the executable are, on a distribution, the distribution's own packages:
# links to the files found when the build is configured, in the build tree (bin/) and in the
# install alike. Tool discovery finds them there as the shipped copies, after the user's choice
# and the private yt-dlp copy.
set(KX_APP_ID com.korvex.app)
set(KX_APP_DIR lib/korvex)

file(MAKE_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
set(KX_SHIPPED_TOOLS)
foreach(tool yt-dlp ffmpeg)
  string(MAKE_C_IDENTIFIER "KX_PACKAGED_${tool}" var)
  find_program(${var} ${tool} HINTS /usr/bin DOC "the packaged ${tool}, linked beside the executable")
  if(${var})
    file(CREATE_LINK ${${var}} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${tool} SYMBOLIC)
    list(APPEND KX_SHIPPED_TOOLS ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${tool})
  else()
    file(REMOVE ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${tool})
    message(WARNING "${tool} not found: nothing is shipped beside the executable (install the distribution's ${tool})")
  endif()
endforeach()

install(TARGETS korvex kx-reaper RUNTIME DESTINATION ${KX_APP_DIR})
# Links stay links when installed.
install(FILES ${KX_SHIPPED_TOOLS} DESTINATION ${KX_APP_DIR})
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/korvex-launcher)
file(CREATE_LINK ../${KX_APP_DIR}/korvex ${CMAKE_CURRENT_BINARY_DIR}/korvex-launcher/korvex SYMBOLIC)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvex-launcher/korvex DESTINATION bin)

# The menu entry starts the executable by its installed path, whatever prefix the install was given.
set(KX_DESKTOP_IN ${CMAKE_SOURCE_DIR}/packaging/linux/${KX_APP_ID}.desktop.in)
install(CODE "
  set(KX_EXEC \"\${CMAKE_INSTALL_PREFIX}/${KX_APP_DIR}/korvex\")
  set(entry \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/${KX_APP_ID}.desktop\")
  message(STATUS \"Installing: \${entry}\")
  configure_file(\"${KX_DESKTOP_IN}\" \"\${entry}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${entry}\")
")
foreach(icon "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${file} DESTINATION share/icons/hicolor/${size}/apps RENAME ${KX_APP_ID}.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/${KX_APP_ID}.metainfo.xml DESTINATION share/metainfo)
