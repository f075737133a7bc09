# What `cmake --install` puts under the prefix (Linux paths; Windows in brackets):
#
#   bin/quillet                      the command line [quillet.exe, and quillet.dll beside it]
#   include/quillet.h
#   lib/libquillet.so.0.4.0 .so.0 .so  [lib/libquillet.dll.a (MinGW), quillet.lib (MSVC), quillet.def]
#   lib/cmake/quillet/               find_package(quillet CONFIG): the target quillet::quillet
#   lib/pkgconfig/quillet.pc
#   share/quillet/python/            pyproject.toml, VERSION, and quillet/ with the library in it [python/]
#   lib/udev/rules.d/                the camera's udev rule [none]
#   share/doc/quillet/README.md      [and README.txt for Windows users at the top]
#   share/doc/quillet/examples/      the C example host
#   share/man/man1/quillet.1         [none]
#
# The installed pieces find each other through the prefix only: the command's RUNPATH is
# relative to it ($ORIGIN), the CMake package is relocatable, the Python package holds a
# relative link to the library (a copy of the DLL on Windows). `cmake --install --prefix P`
# and DESTDIR both work.
include(CMakePackageConfigHelpers)

set(QUILLET_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/quillet CACHE STRING
    "Where the CMake package goes, relative to the prefix")
# (on Windows at the top of the prefix, which is the archive's folder)
if(WIN32)
  set(quillet_python_default python)
else()
  set(quillet_python_default ${CMAKE_INSTALL_DATADIR}/quillet/python)
endif()
set(QUILLET_INSTALL_PYTHONDIR ${quillet_python_default} CACHE STRING
    "Where the Python package folder quillet/ goes, relative to the prefix")
option(QUILLET_INSTALL_PYPROJECT "Install pyproject.toml beside the Python package, for pip" ON)
set(QUILLET_INSTALL_UDEVRULESDIR lib/udev/rules.d CACHE STRING
    "Where the udev rule goes, relative to the prefix (or absolute)")
set(QUILLET_INSTALL_SYSTEMDUNITDIR lib/systemd/system CACHE STRING
    "Where the systemd unit of quillet publish goes (relative to the prefix, or absolute)")

# The library, its header, and on Windows the import libraries and the .def they come from.
install(TARGETS quillet EXPORT quillet_targets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quillet.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
  set(quillet_def ${PROJECT_SOURCE_DIR}/src/platform/quillet.def)
  install(FILES ${quillet_def} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # MSVC's linker takes an import library made from the .def (names and ordinals as the DLL's).
  find_program(QUILLET_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
  if(QUILLET_LLVM_DLLTOOL)
    set(quillet_msvc_lib ${PROJECT_BINARY_DIR}/src/quillet.lib)
    add_custom_command(OUTPUT ${quillet_msvc_lib}
                       COMMAND ${QUILLET_LLVM_DLLTOOL} -m i386:x86-64 -d ${quillet_def}
                               -D $<TARGET_FILE_NAME:quillet> -l ${quillet_msvc_lib}
                       DEPENDS ${quillet_def} VERBATIM)
    add_custom_target(quillet_msvc_import_library ALL DEPENDS ${quillet_msvc_lib})
    install(FILES ${quillet_msvc_lib} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  else()
    message(STATUS "llvm-dlltool not found: quillet.lib, the MSVC import library, is not made")
  endif()
endif()

# find_package(quillet CONFIG): quillet::quillet, version compatible within a major version
# (the SONAME's).
install(EXPORT quillet_targets NAMESPACE quillet:: FILE quillet-targets.cmake
        DESTINATION ${QUILLET_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quillet-config.cmake.in
                              ${PROJECT_BINARY_DIR}/quillet-config.cmake
                              INSTALL_DESTINATION ${QUILLET_INSTALL_CMAKEDIR}
                              PATH_VARS CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quillet-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quillet-config.cmake ${PROJECT_BINARY_DIR}/quillet-config-version.cmake
        DESTINATION ${QUILLET_INSTALL_CMAKEDIR})

# quillet.pc, written when installing: its prefix is the one installed into (--prefix), and on
# Windows, where the archive is unpacked anywhere, the folder two above the .pc file.
if(WIN32)
  set(quillet_pc_prefix [=[\${pcfiledir}/../..]=])
else()
  set(quillet_pc_prefix [=[${CMAKE_INSTALL_PREFIX}]=])
endif()
install(CODE "
  set(QUILLET_PC_PREFIX \"${quillet_pc_prefix}\")
  set(QUILLET_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(QUILLET_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(QUILLET_PC_VERSION \"${PROJECT_VERSION}\")
  set(pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/quillet.pc\")
  message(STATUS \"Installing: \${pc}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/quillet.pc.in\" \"\${pc}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc}\")
")

# The command line. It looks for the library's SONAME where the loader would; installed outside
# the system's library folders, that is a RUNPATH relative to itself.
install(TARGETS quillet_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(NOT WIN32)
  set(quillet_system_libdirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
  if(NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST quillet_system_libdirs)
    file(RELATIVE_PATH quillet_lib_from_bin ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(quillet_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${quillet_lib_from_bin}")
  endif()
endif()

# The Python package; the library it loads lies in its folder.
set(quillet_python_package ${PROJECT_SOURCE_DIR}/python/quillet)
install(DIRECTORY ${quillet_python_package} DESTINATION ${QUILLET_INSTALL_PYTHONDIR}
        FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
if(QUILLET_INSTALL_PYPROJECT)
  install(FILES ${PROJECT_SOURCE_DIR}/python/pyproject.toml ${PROJECT_SOURCE_DIR}/VERSION
          DESTINATION ${QUILLET_INSTALL_PYTHONDIR})
endif()
if(WIN32)
  # a second copy of the DLL (stripped with the first by --strip); the import library again
  # where the first install put it
  install(TARGETS quillet RUNTIME DESTINATION ${QUILLET_INSTALL_PYTHONDIR}/quillet
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
else()
  # a relative link, so that the prefix can move; pip copies the library it points to
  file(RELATIVE_PATH quillet_lib_from_python /${QUILLET_INSTALL_PYTHONDIR}/quillet /${CMAKE_INSTALL_LIBDIR})
  install(CODE "
    set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QUILLET_INSTALL_PYTHONDIR}/quillet/libquillet.so\")
    message(STATUS \"Installing: \${link}\")
    get_filename_component(folder \"\${link}\" DIRECTORY)
    file(MAKE_DIRECTORY \"\${folder}\")
    file(CREATE_LINK \"${quillet_lib_from_python}/$<TARGET_SONAME_FILE_NAME:quillet>\" \"\${link}\" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${link}\")
  ")
endif()

if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/udev/60-quillet-camera.rules
          DESTINATION ${QUILLET_INSTALL_UDEVRULESDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/man/quillet.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # quillet publish as a service, its ExecStart pointing at the installed command
  file(READ ${PROJECT_SOURCE_DIR}/packaging/systemd/quillet-publish@.service quillet_unit)
  string(REPLACE "/usr/bin/quillet " "${CMAKE_INSTALL_FULL_BINDIR}/quillet " quillet_unit "${quillet_unit}")
  file(WRITE ${PROJECT_BINARY_DIR}/quillet-publish@.service "${quillet_unit}")
  install(FILES ${PROJECT_BINARY_DIR}/quillet-publish@.service
          DESTINATION ${QUILLET_INSTALL_SYSTEMDUNITDIR})
  # quillet serve as a service, the same way
  file(READ ${PROJECT_SOURCE_DIR}/packaging/systemd/quillet-serve@.service quillet_serve_unit)
  string(REPLACE "/usr/bin/quillet " "${CMAKE_INSTALL_FULL_BINDIR}/quillet " quillet_serve_unit
         "${quillet_serve_unit}")
  file(WRITE ${PROJECT_BINARY_DIR}/quillet-serve@.service "${quillet_serve_unit}")
  install(FILES ${PROJECT_BINARY_DIR}/quillet-serve@.service
          DESTINATION ${QUILLET_INSTALL_SYSTEMDUNITDIR})
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# the guide's pages beside it, as the README links them (docs/notes/ are the developers' notes)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png" PATTERN "notes" EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/examples/host/host.c DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt DESTINATION .)
endif()
