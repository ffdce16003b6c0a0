# Mends of JUCE 7.0.5's VST3 wrapper, compiled from patched copies in the build tree. Each looks
# for the exact text it replaces: JUCE 7.0.5 without it stops configuring (a changed file would
# otherwise bring the fault back unnoticed); another JUCE without it is used as it is.

# The version of the JUCE modules compiled, from their own header (the package's JUCE_VERSION when
# the header does not give it).
function(_sv_juce_modules_version out)
  get_target_property(module_path juce::juce_core INTERFACE_JUCE_MODULE_PATH)
  set(version_header "${module_path}/juce_core/system/juce_StandardHeader.h")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${version_header}")
  file(STRINGS "${version_header}" version_lines
       REGEX "^#define[ \t]+JUCE_(MAJOR_VERSION|MINOR_VERSION|BUILDNUMBER)[ \t]+[0-9]+")
  set(parts "")
  foreach(part MAJOR_VERSION MINOR_VERSION BUILDNUMBER)
    foreach(line IN LISTS version_lines)
      if(line MATCHES "JUCE_${part}[ \t]+([0-9]+)")
        list(APPEND parts "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endforeach()
  list(LENGTH parts part_count)
  if(part_count EQUAL 3)
    list(JOIN parts "." version)
  else()
    set(version "${JUCE_VERSION}")
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

# Reads `file` into `text_var` and checks that it holds the text of each variable named in
# `expected_names` (names, since the texts hold semicolons). When one is missing: a fatal error on JUCE 7.0.5 (`advice` says what to check), otherwise
# a status line, and the calling function returns (a macro, so that its return() is the caller's).
macro(_sv_read_juce_file_expecting file text_var expected_names what advice)
  _sv_juce_modules_version(juce_version)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  file(READ "${file}" ${text_var})
  foreach(expected_name IN ITEMS ${expected_names})
    string(FIND "${${text_var}}" "${${expected_name}}" at)
    if(at EQUAL -1)
      if(juce_version VERSION_EQUAL 7.0.5)
        message(FATAL_ERROR "JUCE 7.0.5's ${file} lacks ${what} that cmake/JuceVst3Fix.cmake replaces: ${advice}")
      endif()
      message(STATUS "JUCE ${juce_version}: ${file} lacks ${what}; used unpatched")
      return()
    endif()
  endforeach()
endmacro()

# The wrapper copies the channel mapping of each input bus (which holds a std::vector) on every
# block, so every block allocates on the audio thread. The plug-in compiles the wrapper against a
# copy of that header which reads the mapping by reference.
function(sv_use_vst3_common_without_copy target)
  get_target_property(module_path juce::juce_core INTERFACE_JUCE_MODULE_PATH)
  set(original "${module_path}/juce_audio_processors/format_types/juce_VST3Common.h")
  set(copying "const auto mapping = map[busIndex];")
  _sv_read_juce_file_expecting("${original}" text copying "the line \"${copying}\""
    "check whether its VST3 wrapper still copies the channel mapping on every block (an allocation on the audio thread) and update the fix.")
  string(REPLACE "${copying}" "const auto& mapping = map[busIndex];" text "${text}")
  set(dir "${CMAKE_BINARY_DIR}/juce_without_copy")
  file(MAKE_DIRECTORY "${dir}/juce_audio_processors/format_types")
  file(WRITE "${dir}/juce_VST3Common.h.new" "${text}")
  file(COPY_FILE "${dir}/juce_VST3Common.h.new" "${dir}/juce_audio_processors/format_types/juce_VST3Common.h" ONLY_IF_DIFFERENT)
  target_include_directories(${target} BEFORE PRIVATE "${dir}")
  message(STATUS "JUCE ${juce_version}: ${target} compiles against a juce_VST3Common.h that reads the "
                 "channel mapping by reference (${dir})")
endfunction()

# Two mends of the wrapper itself, compiled from a copy of the client module:
# - The edit controller's "inSetState" flag is a plain bool: the host's thread sets and clears it
#   around every restore, while any thread that reports a parameter change reads it. The plug-in
#   reports its patch's own changes from a thread of its own, so the flag becomes an atomic.
# - The audio thread sets each parameter the host changes in a block with setValueNotifyingHost,
#   which locks the parameter's listener lock; while the transport is stopped, the edit controller
#   sets the same parameter on the message thread under the same lock, and a block that meets it
#   waits. The only listener, the edit controller, ignores changes made there, so the audio thread
#   now sets the value alone.
function(sv_use_mended_vst3_wrapper target)
  get_target_property(module_path juce::juce_core INTERFACE_JUCE_MODULE_PATH)
  set(client "${module_path}/juce_audio_plugin_client")
  set(declaration "    bool inSetState = false;\n")
  set(setter "        bool unusedState = false;\n        auto& flagToSet = juceVST3EditController != nullptr ? juceVST3EditController->inSetState : unusedState;\n        const ScopedValueSetter<bool> scope (flagToSet, true);\n")
  set(notifying "                    if (auto* param = comPluginInstance->getParamForVSTParamID (vstParamID))\n                        setValueAndNotifyIfChanged (*param, (float) change->value);\n")
  _sv_read_juce_file_expecting("${client}/VST3/juce_VST3_Wrapper.cpp" text "declaration;setter;notifying"
    "the declaration and the setter of inSetState, or the audio thread's parameter update,"
    "check whether the flag is still a plain bool and whether the audio thread still notifies parameter listeners, and update the fix.")
  string(REPLACE "${declaration}" "    std::atomic<bool> inSetState { false };\n" text "${text}")
  string(REPLACE "${setter}" "        std::atomic<bool> unusedState { false };\n        auto& flagToSet = juceVST3EditController != nullptr ? juceVST3EditController->inSetState : unusedState;\n        const auto previousState = flagToSet.exchange (true);\n        const ScopeGuard restoreState { [&flagToSet, previousState] { flagToSet = previousState; } };\n" text "${text}")
  string(REPLACE "${notifying}" "                    if (auto* param = comPluginInstance->getParamForVSTParamID (vstParamID))\n                        if (param->getValue() != (float) change->value)\n                            param->setValue ((float) change->value);\n" text "${text}")

  # The whole module is copied, so that the wrapper's relative includes find their files.
  set(dir "${CMAKE_BINARY_DIR}/juce_mended_vst3_wrapper")
  file(COPY "${client}" DESTINATION "${dir}")
  file(WRITE "${dir}/juce_VST3_Wrapper.cpp.new" "${text}")
  file(COPY_FILE "${dir}/juce_VST3_Wrapper.cpp.new" "${dir}/juce_audio_plugin_client/VST3/juce_VST3_Wrapper.cpp" ONLY_IF_DIFFERENT)

  get_target_property(sources juce_audio_plugin_client_VST3 INTERFACE_SOURCES)
  list(TRANSFORM sources REPLACE "^${client}/" "${dir}/juce_audio_plugin_client/")
  set_target_properties(juce_audio_plugin_client_VST3 PROPERTIES INTERFACE_SOURCES "${sources}")
  message(STATUS "JUCE ${juce_version}: ${target} compiles a VST3 wrapper whose inSetState flag is atomic and whose audio "
                 "thread sets parameters without locking (${dir})")
endfunction()
