# The programs' icon: its drawing, and the icon file and picture the build
# writes, read back by Qt's own image readers.
if(ORVANTA_FULL AND NOT WIN32)
  orvanta_test(test_icon SOURCES test_icon.cpp LIBS orvanta_icon QT)
  add_dependencies(test_icon orvanta_icon_files)
endif()
