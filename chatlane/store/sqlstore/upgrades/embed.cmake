# Writes OUT: a C++ source that holds every step file of this directory as
# {name, text} pairs, so the program carries its schema with it.
file(GLOB steps RELATIVE ${DIR} ${DIR}/*.sql)
list(SORT steps)
set(body "")
foreach(step ${steps})
  file(READ ${DIR}/${step} text)
  string(APPEND body "    {\"${step}\", R\"chatlane_sql(${text})chatlane_sql\"},\n")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from the step files in chatlane/store/sqlstore/upgrades.\n#include \"chatlane/store/sqlstore/upgrades/upgrades.h\"\n\nnamespace chatlane::sqlstore::upgrades {\n\nconst std::vector<StepFile>& StepFiles() {\n  static const std::vector<StepFile> files = {\n${body}  };\n  return files;\n}\n\n}  // namespace chatlane::sqlstore::upgrades\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
