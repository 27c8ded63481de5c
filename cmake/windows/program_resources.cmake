# The resources every Windows program carries: the project's icon, a version
# resource that names the program, and a manifest. Each program gets its own
# .rc and .manifest in the build folder, made from program.rc.in and
# program.manifest.in beside this file.
#
# orvanta_windows_resources(TARGET DESCRIPTION WINDOW|CONSOLE): DESCRIPTION is
# the program's name in its version resource (Explorer's "File description",
# the name Task Manager lists); a WINDOW program is also per-monitor DPI aware
# and uses the current common controls.
set(ORVANTA_WINDOWS_RESOURCE_TEMPLATES ${CMAKE_CURRENT_LIST_DIR})

function(orvanta_windows_resources target description kind)
  set(ORVANTA_PROGRAM ${target})
  set(ORVANTA_PROGRAM_DESCRIPTION ${description})
  set(ORVANTA_MANIFEST_WINDOW_SETTINGS "")
  set(ORVANTA_MANIFEST_DEPENDENCIES "")
  if(kind STREQUAL "WINDOW")
    # Sharp text on every monitor: the programs scale their own layout.
    set(ORVANTA_MANIFEST_WINDOW_SETTINGS [=[
      <dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>
      <dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2, PerMonitor</dpiAwareness>
]=])
    # Windows' current look for the button and the menus.
    set(ORVANTA_MANIFEST_DEPENDENCIES [=[
  <dependency>
    <dependentAssembly>
      <assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls" version="6.0.0.0"
                        processorArchitecture="*" publicKeyToken="6595b64144ccf1df" language="*"/>
    </dependentAssembly>
  </dependency>
]=])
  elseif(NOT kind STREQUAL "CONSOLE")
    message(FATAL_ERROR "orvanta_windows_resources: ${kind} is neither WINDOW nor CONSOLE")
  endif()

  set(resource_dir ${CMAKE_BINARY_DIR}/windows_resources)
  set(manifest ${resource_dir}/${target}.manifest)
  configure_file(${ORVANTA_WINDOWS_RESOURCE_TEMPLATES}/program.manifest.in ${manifest} @ONLY)
  # mingw-w64's windres embeds the manifest from the .rc; MSVC's linker takes
  # it as a source of its own, in place of the one it would write.
  if(MSVC)
    set(ORVANTA_RC_MANIFEST "")
    target_sources(${target} PRIVATE ${manifest})
    target_link_options(${target} PRIVATE /MANIFESTUAC:NO)
  else()
    set(ORVANTA_RC_MANIFEST "1 24 \"${manifest}\"")
  endif()
  set(rc_file ${resource_dir}/${target}.rc)
  configure_file(${ORVANTA_WINDOWS_RESOURCE_TEMPLATES}/program.rc.in ${rc_file} @ONLY)
  target_sources(${target} PRIVATE ${rc_file})
  # The icon is drawn by the build (icon/): compiled in once it is there, and
  # again whenever it changes.
  set_source_files_properties(${rc_file} PROPERTIES OBJECT_DEPENDS "${ORVANTA_ICON_FILE};${manifest}")
  add_dependencies(${target} orvanta_icon_files)
endfunction()
