# The set-up scripts behind the Makefile: install, uninstall and clean, and
# the demo with the programs of this build.
if(NOT WIN32)
  add_test(NAME Scripts.InstallUninstallAndClean COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/test_install.sh)
  if(TARGET orvanta_upload_receiver AND TARGET orvanta_replay)
    add_test(NAME Scripts.DemoShowsBothClipsAndEndsCleanlyOnCtrlC
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/test_demo.sh ${ORVANTA_PROGRAM_DIR})
    set_tests_properties(Scripts.DemoShowsBothClipsAndEndsCleanlyOnCtrlC PROPERTIES TIMEOUT 600)
  endif()
  set_tests_properties(Scripts.InstallUninstallAndClean PROPERTIES TIMEOUT 600)
endif()
