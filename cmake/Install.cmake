# Where the two programs go: one folder of the build tree (build/bin), so
# that the window finds the service program beside itself there as it does
# once installed; and `cmake --install` rules that lay out both programs,
# the systemd unit, the icon and a desktop entry under the prefix.
include(GNUInstallDirs)

set(QEL_PROGRAM_DIR ${PROJECT_BINARY_DIR}/bin)
set_target_properties(QEL qel-client-program PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QEL_PROGRAM_DIR})

set(QEL_INSTALL_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Folder of the systemd unit, under the prefix unless absolute")

install(TARGETS QEL qel-client-program RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/src/qel-gui/app/window/icon/lumivex.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
# The unit and the desktop entry name the installed programs, so they are
# written when the prefix is known: at install time, which may move it.
install(CODE "set(QEL_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
set(QEL_STAGING_DIR \"${PROJECT_BINARY_DIR}/packaging\")
set(QEL_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(QEL_INSTALL_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
set(QEL_INSTALL_UNIT_DIR \"${QEL_INSTALL_UNIT_DIR}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/InstallEntries.cmake)
