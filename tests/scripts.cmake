# The install, uninstall and clean scripts behind the Makefile.
if(NOT WIN32)
  add_test(NAME Scripts.InstallUninstallAndClean COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/test_install.sh)
endif()
