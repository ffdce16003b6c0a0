# JUCE 7.0.5's VST3 wrapper copies the channel mapping of each input bus (which holds a
# std::vector) on every block, so every block allocates on the audio thread. The plug-in compiles
# the wrapper against a copy of that header which reads the mapping by reference. Configuring
# stops when JUCE 7.0.5's header lacks the line (a changed header would otherwise bring the
# allocation back unnoticed); another JUCE without the line is used as it is.
function(sv_use_vst3_common_without_copy target)
  get_target_property(module_path juce::juce_core INTERFACE_JUCE_MODULE_PATH)
  set(original "${module_path}/juce_audio_processors/format_types/juce_VST3Common.h")
  set(version_header "${module_path}/juce_core/system/juce_StandardHeader.h")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${original}" "${version_header}")

  # The version of the modules compiled, from their own header (the package's JUCE_VERSION
  # when the header does not give it).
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
    list(JOIN parts "." juce_version)
  else()
    set(juce_version "${JUCE_VERSION}")
  endif()

  file(READ "${original}" text)
  set(copying "const auto mapping = map[busIndex];")
  string(FIND "${text}" "${copying}" at)
  if(at EQUAL -1)
    if(juce_version VERSION_EQUAL 7.0.5)
      message(FATAL_ERROR "JUCE 7.0.5's ${original} lacks the line \"${copying}\" that "
                          "cmake/JuceVst3Fix.cmake replaces: the header is not the one the fix was made "
                          "for. Check whether its VST3 wrapper still copies the channel mapping on every "
                          "block (an allocation on the audio thread) and update the fix.")
    endif()
    message(STATUS "JUCE ${juce_version}: juce_VST3Common.h has no line \"${copying}\"; used unpatched")
    return()
  endif()
  string(REPLACE "${copying}" "const auto& mapping = map[busIndex];" text "${text}")
  set(dir "${CMAKE_BINARY_DIR}/juce_without_copy")
  file(MAKE_DIRECTORY "${dir}/juce_audio_processors/format_types")
  file(WRITE "${dir}/juce_VST3Common.h.new" "${text}")
  file(COPY_FILE "${dir}/juce_VST3Common.h.new" "${dir}/juce_audio_processors/format_types/juce_VST3Common.h" ONLY_IF_DIFFERENT)
  target_include_directories(${target} BEFORE PRIVATE "${dir}")
  message(STATUS "JUCE ${juce_version}: ${target} compiles against a juce_VST3Common.h that reads the "
                 "channel mapping by reference (${dir})")
endfunction()

# JUCE 7.0.5's VST3 wrapper keeps the edit controller's "inSetState" flag in a plain bool: the
# host's thread sets and clears it around every restore, while any thread that reports a parameter
# change reads it. The plug-in reports its patch's own changes from a thread of its own, so it
# compiles the wrapper from a copy of the client module in which the flag is an atomic. Configuring
# stops when JUCE 7.0.5's wrapper lacks the lines the fix replaces; another JUCE without them is
# used as it is.
function(sv_use_vst3_wrapper_with_atomic_state_flag target)
  get_target_property(module_path juce::juce_core INTERFACE_JUCE_MODULE_PATH)
  set(client "${module_path}/juce_audio_plugin_client")
  set(original "${client}/VST3/juce_VST3_Wrapper.cpp")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${original}")
  file(READ "${original}" text)

  set(declaration "    bool inSetState = false;\n")
  set(setter "        bool unusedState = false;\n        auto& flagToSet = juceVST3EditController != nullptr ? juceVST3EditController->inSetState : unusedState;\n        const ScopedValueSetter<bool> scope (flagToSet, true);\n")
  string(FIND "${text}" "${declaration}" declaration_at)
  string(FIND "${text}" "${setter}" setter_at)
  if(declaration_at EQUAL -1 OR setter_at EQUAL -1)
    if(JUCE_VERSION VERSION_EQUAL 7.0.5)
      message(FATAL_ERROR "JUCE 7.0.5's ${original} lacks the lines cmake/JuceVst3Fix.cmake replaces "
                          "(the declaration and the setter of inSetState): check whether the flag is still a "
                          "plain bool and update the fix.")
    endif()
    message(STATUS "JUCE ${JUCE_VERSION}: the VST3 wrapper has no plain inSetState flag; used unpatched")
    return()
  endif()
  string(REPLACE "${declaration}" "    std::atomic<bool> inSetState { false };\n" text "${text}")
  string(REPLACE "${setter}" "        std::atomic<bool> unusedState { false };\n        auto& flagToSet = juceVST3EditController != nullptr ? juceVST3EditController->inSetState : unusedState;\n        const auto previousState = flagToSet.exchange (true);\n        const ScopeGuard restoreState { [&flagToSet, previousState] { flagToSet = previousState; } };\n" text "${text}")

  # The whole module is copied, so that the wrapper's relative includes find their files.
  set(dir "${CMAKE_BINARY_DIR}/juce_wrapper_with_atomic_flag")
  file(COPY "${client}" DESTINATION "${dir}")
  file(WRITE "${dir}/juce_VST3_Wrapper.cpp.new" "${text}")
  file(COPY_FILE "${dir}/juce_VST3_Wrapper.cpp.new" "${dir}/juce_audio_plugin_client/VST3/juce_VST3_Wrapper.cpp" ONLY_IF_DIFFERENT)

  get_target_property(sources juce_audio_plugin_client_VST3 INTERFACE_SOURCES)
  list(TRANSFORM sources REPLACE "^${client}/" "${dir}/juce_audio_plugin_client/")
  set_target_properties(juce_audio_plugin_client_VST3 PROPERTIES INTERFACE_SOURCES "${sources}")
  message(STATUS "JUCE ${JUCE_VERSION}: ${target} compiles a VST3 wrapper whose inSetState flag is atomic (${dir})")
endfunction()
