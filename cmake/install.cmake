# Install layout: the program, its window module, its libraries and its shipped model together in one folder
# (lib/brisquel), where the program looks for them beside itself, with relative links in bin/. scripts/package.sh
# installs into a staging root and adds the generated files (hicolor icons, manual pages, copyright).
set(BRISQUEL_INSTALL_DIR "lib/brisquel")
set(BRISQUEL_SHLIB_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(TARGETS Brisquel RUNTIME DESTINATION "${BRISQUEL_INSTALL_DIR}")
if(TARGET brisquel-cli)
  install(TARGETS brisquel-cli RUNTIME DESTINATION "${BRISQUEL_INSTALL_DIR}")
endif()
install(TARGETS brisquel_startup LIBRARY DESTINATION "${BRISQUEL_INSTALL_DIR}"
        PERMISSIONS ${BRISQUEL_SHLIB_PERMISSIONS})
if(TARGET brisquel_desktop)
  install(TARGETS brisquel_desktop LIBRARY DESTINATION "${BRISQUEL_INSTALL_DIR}"
          PERMISSIONS ${BRISQUEL_SHLIB_PERMISSIONS})
  install(TARGETS brisquel_web_extension LIBRARY DESTINATION "${BRISQUEL_INSTALL_DIR}/web-extensions"
          PERMISSIONS ${BRISQUEL_SHLIB_PERMISSIONS})
endif()
install(FILES "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/libonnxruntime.so.1" DESTINATION "${BRISQUEL_INSTALL_DIR}")
install(FILES "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/models/iat_exposure.onnx" DESTINATION "${BRISQUEL_INSTALL_DIR}/models")

# bin/brisquel and bin/brisquel-cli: relative links, so an unpacked tree works wherever it lies.
install(CODE [[
  set(bin "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin")
  file(MAKE_DIRECTORY "${bin}")
  file(CREATE_LINK "../lib/brisquel/Brisquel" "${bin}/brisquel" SYMBOLIC)
  file(CREATE_LINK "../lib/brisquel/brisquel-cli" "${bin}/brisquel-cli" SYMBOLIC)
]])

set(BRISQUEL_APP_ID "com.brisquel.desktop")
install(FILES "${CMAKE_SOURCE_DIR}/packaging/${BRISQUEL_APP_ID}.desktop" DESTINATION share/applications)
install(FILES "${CMAKE_SOURCE_DIR}/packaging/${BRISQUEL_APP_ID}.metainfo.xml" DESTINATION share/metainfo)
install(FILES "${CMAKE_SOURCE_DIR}/packaging/${BRISQUEL_APP_ID}.svg" DESTINATION share/icons/hicolor/scalable/apps)

if(BRISQUEL_BUILD_TESTS)
  # Builds the package and checks it unpacked, away from the build tree (lintian, desktop entry, metainfo, runs).
  add_test(NAME package.deb COMMAND bash "${CMAKE_SOURCE_DIR}/tests/package/check.sh" "${CMAKE_BINARY_DIR}")
  set_tests_properties(package.deb PROPERTIES TIMEOUT 600)
endif()
