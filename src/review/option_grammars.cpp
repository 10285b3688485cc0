/*
 * Turns a table of compact option strings into one grammar per program name and looks grammars up
 * by that name. The first lookup runs ParseSpecs over each row and stores the results in a static
 * index, which later lookups only read. The names of one row get grammar records of their own that
 * share a single parsed list. An option's name stays a view into the table's string literal, so
 * table and index both have to last as long as a grammar is in use.
 */
#include "review/option_grammars.h"

#include <iterator>
#include <string>
#include <utility>

#include "shellcmd/name_index.h"
#include "shellcmd/words.h"

namespace korvanth::review {
namespace {

// The last two fields have defaults, so most rows stop after options. ssh sets posix_operands to
// 2, and tar has to write out the default 1 to reach old_style_first behind it. The rows fill the
// fields by position, so a new field belongs at the end.
struct GrammarRow {
  // An initializer_list does not own its elements, and copying a row copies no names. The arrays
  // here last because the rows are constants at namespace scope; a row built in a function and
  // returned would leave names dangling.
  std::initializer_list<std::string_view> names;
  OptMode mode;
  // Needs text of static lifetime, since the parsed names point into it for the rest of the
  // process. Adjacent literals are joined with nothing between them, so each piece but the last
  // must end in a blank: otherwise "-V" and "--version" would fuse into the one token
  // "-V--version".
  std::string_view options;
  // Only carried over into OptionGrammar. Read in options.cpp is not given it and stops at the
  // first operand under kPosix, so a caller that honours ssh's 2 has to resume the reading itself.
  int posix_operands = 1;
  bool old_style_first = false;
};

// Each program's options as its own manual gives them. Options the allow
// tables do not admit but the program takes (most of them run a command)
// are listed too, marked "^", so that every reader takes their values where
// the program does.
const GrammarRow kGrammars[] = {
    {{"python", "python3"},
     OptMode::kPosix,
     "-u -B -O -E -s -S -I -q -b -d -v -R -P -h --help --version -V -W: -X: "
     "--check-hash-based-pycs: -m:@m! --help-env --help-xoptions --help-all"},
    {{"perl"},
     OptMode::kPosix,
     "-w -W -X -s -T -t -U -l?@# -n -p -a -F: -0?@# -c -C? -I:@l -M:@m -m:@m -v -V? -h -x?"},
    {{"node", "nodejs"},
     OptMode::kPosix,
     "-v --version -h --help -r:@m --require:@m --import:@m --max-old-space-size: --stack-size: "
     "--enable-source-maps --trace-warnings --no-warnings --no-deprecation --test "
     "--trace-uncaught --unhandled-rejections: --experimental-vm-modules "
     "--experimental-modules --check -c"},
    {{"Rscript"},
     OptMode::kPosix,
     "--vanilla --no-save --no-restore --no-environ --no-site-file --no-init-file --quiet "
     "--verbose --default-packages: --version --help --slave --no-echo"},
    {{"R"},
     OptMode::kPosix,
     "--vanilla --no-save --save --no-restore --no-restore-data --quiet -q --silent --slave "
     "--no-echo --version --help -h -f:@s --file:@s --args! --no-environ --no-site-file "
     "--no-init-file"},
    {{"make", "gmake"},
     OptMode::kPermute,
     "-j? --jobs? -k --keep-going -n --dry-run --just-print --recon -s --silent --quiet -B "
     "--always-make -C:@d --directory:@d -f:@s --file:@s --makefile:@s -q --question -i "
     "--ignore-errors -l? --load-average? -O? --output-sync? -w --print-directory "
     "--no-print-directory -r --no-builtin-rules -R --no-builtin-variables -p --print-data-base "
     "-t --touch -v --version -h --help -S --no-keep-going --stop --warn-undefined-variables "
     "--trace -d --debug?"},
    {{"rm"},
     OptMode::kPermute,
     "-r -R --recursive -f --force -i -I --interactive? -d --dir -v --verbose "
     "--one-file-system --preserve-root? --help --version"},
    {{"cp"},
     OptMode::kPermute,
     "-r -R --recursive -a --archive -f --force -i --interactive -n --no-clobber -p "
     "--preserve? --no-preserve: -v --verbose -u --update? -l --link -s --symbolic-link -L "
     "--dereference -P --no-dereference -H -d --parents -t:@d --target-directory:@d -T "
     "--no-target-directory -b --backup? -S: --suffix: --reflink? --sparse: --attributes-only "
     "--remove-destination --strip-trailing-slashes -x --one-file-system --debug --help "
     "--version --copy-contents --keep-directory-symlink"},
    {{"mv"},
     OptMode::kPermute,
     "-f --force -i --interactive -n --no-clobber -u --update? -v --verbose -t:@d "
     "--target-directory:@d -T --no-target-directory -b --backup? -S: --suffix: "
     "--strip-trailing-slashes --debug --help --version --no-copy"},
    {{"ln"},
     OptMode::kPermute,
     "-s --symbolic -f --force -n --no-dereference -r --relative -v --verbose -T "
     "--no-target-directory -t:@d --target-directory:@d -b --backup? -S: --suffix: -L "
     "--logical -P --physical -i --interactive --help --version"},
    {{"install"},
     OptMode::kPermute,
     "-m: --mode: -d --directory -D -v --verbose -p --preserve-timestamps -t:@d "
     "--target-directory:@d -T --no-target-directory -o: --owner: -g: --group: -c -C --compare "
     "-b --backup? -S: --suffix: --help --version"},
    {{"tee"},
     OptMode::kPermute,
     "-a --append -i --ignore-interrupts -p --output-error? --help --version"},
    {{"truncate"},
     OptMode::kPermute,
     "-s: --size: -c --no-create -o --io-blocks -r: --reference: --help --version"},
    {{"shred"},
     OptMode::kPermute,
     "-f --force -n: --iterations: -s: --size: -u --remove? -v --verbose -x --exact -z --zero "
     "--random-source: --help --version"},
    {{"dd"}, OptMode::kPosix, "--help --version"},
    {{"mkdir"}, OptMode::kPermute, "-p --parents -m: --mode: -v --verbose --help --version"},
    {{"touch"},
     OptMode::kPermute,
     "-a -m -c --no-create -d: --date: -t: -r: --reference: -h --no-dereference --time: --help "
     "--version"},
    {{"chmod"},
     OptMode::kPermute,
     "-R --recursive -v --verbose -c --changes -f --silent --quiet --reference: --help --version "
     "-r -w -x -X -s -t"},
    {{"sort"},
     OptMode::kPermute,
     "-b -d -f -g -i -M -h -n -R -r -V -u -s -z -c -C -m -k: -t: -o:@w -S: -T: --key: "
     "--field-separator: --output:@w --buffer-size: --temporary-directory: --parallel: "
     "--numeric-sort --human-numeric-sort --general-numeric-sort --version-sort --month-sort "
     "--random-sort --reverse --unique --stable --ignore-case --dictionary-order "
     "--ignore-leading-blanks --ignore-nonprinting --check? --merge --zero-terminated --debug "
     "--sort: --help --version"},
    {{"uniq"},
     OptMode::kPermute,
     "-c --count -d --repeated -D -u --unique -i --ignore-case -f: --skip-fields: -s: "
     "--skip-chars: -w: --check-chars: -z --zero-terminated --all-repeated? --group? --help "
     "--version"},
    {{"gzip", "gunzip", "pigz", "bzip2", "bunzip2", "xz", "unxz", "zstd", "unzstd", "lz4"},
     OptMode::kPermute,
     "-c --stdout --to-stdout -d --decompress --uncompress -k --keep -f --force -r --recursive "
     "-t --test -l --list -v --verbose -q --quiet -1 -2 -3 -4 -5 -6 -7 -8 -9 -0 --fast --best "
     "-n --no-name -N --name -S: --suffix: -T: --threads: -p: --processes: -z --compress -e "
     "--extreme --rm -o:@w --help --version -h -V"},
    // -i takes a backup suffix only joined (-i.bak): "-i -e" is two options.
    {{"sed"},
     OptMode::kPermute,
     "-n --quiet --silent -e: --expression: -f:@s --file:@s -E -r --regexp-extended -s "
     "--separate -i? --in-place? -l: --line-length: -u --unbuffered -z --null-data --posix "
     "--debug --sandbox --follow-symlinks -b --binary --help --version"},
    // The program text is the first operand: options end at it. -W takes
    // an implementation's option (mawk -W exec, gawk -W version).
    {{"awk", "gawk", "mawk", "nawk", "busybox-awk"},
     OptMode::kPosix,
     "-F: --field-separator: -v: --assign: -f:@s --file:@s -e: --source: -E:@s --exec:@s "
     "-i:@i --include:@i -b --characters-as-bytes -c --traditional -C --copyright -g "
     "--gen-pot -h --help -k --csv -M --bignum -N --use-lc-numeric -n --non-decimal-data -O "
     "--optimize -P --posix -r --re-interval -s --no-optimize -S --sandbox -t --lint-old -V "
     "--version -l: --load: -W:^"},
    {{"xargs"},
     OptMode::kPosix,
     "-0 --null -d: --delimiter: -n: --max-args: -L: --max-lines? -l? -P: --max-procs: -I: "
     "--replace? -i? -r --no-run-if-empty -t --verbose -x --exit -s: --max-chars: -E: --eof? -e? "
     "-a: --arg-file: --show-limits --help --version"},
    {{"env"},
     OptMode::kPosix,
     "-i --ignore-environment -u: --unset: -0 --null -C:@d --chdir:@d -S: --split-string: -v "
     "--debug --help --version --default-signal? --ignore-signal? --block-signal? "
     "--list-signal-handling"},
    {{"rsync"},
     OptMode::kPermute,
     "-a --archive -v --verbose -z --compress -r --recursive -l --links -p --perms -t --times "
     "-g --group -o --owner -D --devices --specials -h --human-readable -P --progress --partial "
     "-n --dry-run -u --update -c --checksum -i --itemize-changes --stats --size-only "
     "--ignore-existing --exclude: --include: --exclude-from: --include-from: --files-from: "
     "--bwlimit: --max-size: --min-size: --timeout: --contimeout: --info: -e:@e --rsh:@e -q "
     "--quiet -H --hard-links -A --acls -X --xattrs -S --sparse -x --one-file-system --delete "
     "--delete-after --delete-before --delete-during --delete-delay --delete-excluded --mkpath "
     "--no-perms --no-owner --no-group --no-times --chmod: -L --copy-links -k --copy-dirlinks "
     "-K --keep-dirlinks -R --relative --append --append-verify --inplace -W --whole-file "
     "--port: --numeric-ids -I --ignore-times --existing --prune-empty-dirs -m -F --link-dest: "
     "--compare-dest: --copy-dest: --compress-level: --safe-links --copy-unsafe-links -O "
     "--omit-dir-times -J --omit-link-times -8 --8-bit-output -4 -6 --ipv4 --ipv6 --help "
     "--version --rsync-path:^"},
    // -O is the legacy protocol, a flag; -D, -S and -X take values. scp and
    // sftp stop at their first operand, but a pattern there may expand to
    // a name spelt as an option: they are read as if they went on.
    {{"scp"},
     OptMode::kPermute,
     "-P: -p -r -q -v -C -i: -l: -o:@o -F:@n -3 -4 -6 -B -J: -c: -T -O -s -R -A -D:^ -S:^ "
     "-X:^"},
    {{"sftp"},
     OptMode::kPermute,
     "-4 -6 -A -a -C -f -N -p -q -r -v -B: -b: -c: -D: -F: -i: -J: -l: -o: -P: -R: -S: -s: "
     "-X:"},
    {{"curl"},
     OptMode::kPermute,
     "-s --silent -S --show-error -L --location -f --fail --fail-with-body --fail-early -o:@w "
     "--output:@w -O --remote-name --remote-name-all --output-dir:@d -J --remote-header-name "
     "-H: --header: -d: --data: --data-raw: --data-binary: --data-urlencode: --json: -X: "
     "--request: -k --insecure -I --head -i --include -v --verbose -w: --write-out: --retry: "
     "--retry-delay: --retry-max-time: --retry-all-errors -m: --max-time: --connect-timeout: "
     "-C: --continue-at: -# --progress-bar --no-progress-meter --compressed -A: --user-agent: "
     "-e: --referer: -G --get -u: --user: -b: --cookie: -c:@w --cookie-jar:@w --create-dirs "
     "-F: --form: -r: --range: -x: --proxy: --http1.1 --http2 -4 -6 --limit-rate: -Z "
     "--parallel -N --no-buffer -T: --upload-file: --url: -n --netrc -z: --time-cond: "
     "--max-filesize: --help -V --version"},
    // -A, -R, -l take lists and a depth; -n takes the letters of its "no"
    // options (-nv, -nc, -nd, -nH, -np).
    {{"wget"},
     OptMode::kPermute,
     "-q --quiet -O:@w --output-document:@w -P:@d --directory-prefix:@d -c --continue -N "
     "--timestamping -n: --no-verbose -r --recursive --no-parent --cut-dirs: -l: --level: -A: "
     "--accept: -R: --reject: -t: --tries: -T: --timeout: -w: --wait: --limit-rate: -U: "
     "--user-agent: --header: --no-check-certificate -S --server-response --spider -i: "
     "--input-file: --progress: --show-progress --no-clobber -k --convert-links -m --mirror -p "
     "--page-requisites --content-disposition -x --force-directories --user: --password: "
     "--post-data: --post-file: -o:@w --output-file:@w -a:@w --append-output:@w -v --verbose "
     "--https-only --retry-connrefused --max-redirect: -4 -6 -E --adjust-extension -h --help "
     "-V --version -e:^ --execute:^ --use-askpass?^"},
    {{"tar"},
     OptMode::kPermute,
     "-x --extract --get -t --list -c --create -r --append -u --update -A --catenate "
     "--concatenate -d --diff --compare --delete -z --gzip --gunzip --ungzip -j --bzip2 -J --xz "
     "--lzma --zstd --lzip --lzop -a --auto-compress -v --verbose -f: --file: -C:@d "
     "--directory:@d -k --keep-old-files --skip-old-files --keep-newer-files -p "
     "--preserve-permissions --same-permissions -o --no-same-owner --same-owner "
     "--no-same-permissions --numeric-owner -O --to-stdout -m --touch --strip-components: "
     "--exclude: --exclude-from: -X: --exclude-vcs --exclude-caches --wildcards --no-wildcards "
     "--anchored --no-anchored --ignore-case -T: --files-from: --null -h --dereference "
     "--hard-dereference -S --sparse --checkpoint? --checkpoint-action:@a --totals? --format: "
     "-H: --owner: --group: --mode: --mtime: --sort: --transform: --xform: "
     "--show-transformed-names -W --verify --warning: --no-recursion --recursion "
     "--one-file-system --force-local -b: --blocking-factor: -B --read-full-records -i "
     "--ignore-zeros --label: -V: --record-size: --no-overwrite-dir -g:@w "
     "--listed-incremental:@w -G --incremental --level: --no-xattrs --xattrs --acls --no-acls "
     "--selinux --no-selinux --help --version --usage --full-time --utc -R --block-number "
     "--index-file:@w -I:^ --use-compress-program:^ --to-command:^ -F:^ --info-script:^ "
     "--new-volume-script:^ --rsh-command:^ --rmt-command:^ -K:^ -L:^ -N:^",
     1,
     true},
    {{"ssh"},
     OptMode::kPosix,
     "-p: -i: -l: -o:@o -F:@n -v -q -t -T -4 -6 -A -a -C -N -n -f -x -X -Y -k -K -g -G -J: "
     "-L: -R: -D: -c: -m: -e: -b: -B: -V -O: -E:^ -I:^ -P:^ -Q:^ -S:^ -W:^ -w:^ -M^ -s^ -y^",
     2},
    // git's own options, before its subcommand.
    {{"git"},
     OptMode::kPosix,
     "-C:@d --no-pager -P -p --paginate --bare --git-dir:@d --work-tree:@d -c:@g "
     "--no-replace-objects --literal-pathspecs --glob-pathspecs --noglob-pathspecs "
     "--icase-pathspecs --no-optional-locks --version -v --help -h --no-advice "
     "--config-env:^ --exec-path?^ --namespace:^ --super-prefix:^ --list-cmds?^"},
    // git config's own options (a name no command has: it is looked up by
    // the readers of git's subcommands).
    {{"git config"},
     OptMode::kPermute,
     "--global --system --local --worktree -f: --file: --blob: -t: --type: --default: "
     "--comment: --value: --fixed-value -z --null --name-only --show-origin --show-scope "
     "--includes --no-includes -e --edit -l --list --get --get-all --get-regexp --get-urlmatch "
     "--add --replace-all --unset --unset-all --rename-section --remove-section --get-color "
     "--get-colorbool --bool --int --bool-or-int --path --expiry-date --all --regexp --url:"},
    {{"split"},
     OptMode::kPermute,
     "-a: --suffix-length: --additional-suffix: -b: --bytes: -C: --line-bytes: -d "
     "--numeric-suffixes? -x --hex-suffixes? -e --elide-empty-files --filter: -l: --lines: -n: "
     "--number: -t: --separator: -u --unbuffered --verbose --help --version"},
};

}  // namespace

// Takes the text of each token up to its first mark as the name and lets the marks set arg and
// kind. The result has one entry a token, in the order of text. Unknown characters among the marks
// are passed over without a report, so a slip in a row shows only in how the option is later read.
std::vector<OptSpec> ParseSpecs(std::string_view text) {
  std::vector<OptSpec> out;
  // The strings SplitFields returns die with the loop, and a name viewing one would dangle. They
  // serve only as search keys; the names are cut from text itself.
  for (const std::string& tok_s : shellcmd::SplitFields(text)) {
    // Find the token's place in text, so the view outlives this call.
    size_t at = text.find(tok_s);
    // A plain find may land inside another option, so a hit counts only with a space, a newline or
    // an end of text on both sides. For "-h" in "--help -h" the first hit, at 1, follows a dash
    // and is passed over; the next, at 7, is kept. A repeated token maps to its first occurrence,
    // which has the same characters.
    while (at != std::string_view::npos &&
           ((at > 0 && text[at - 1] != ' ' && text[at - 1] != '\n') ||
            (at + tok_s.size() < text.size() && text[at + tok_s.size()] != ' ' &&
             text[at + tok_s.size()] != '\n'))) {
      at = text.find(tok_s, at + 1);
    }
    // Relies on the loop having found the token: with at equal to npos, substr throws
    // std::out_of_range. Options in text must therefore be parted by spaces or newlines, the two
    // separators the loop knows.
    std::string_view tok = text.substr(at, tok_s.size());
    OptSpec s;
    // Starts at 1 so that the first character belongs to the name whatever it is. For "-M:@m" end
    // is 2 and the name "-M". For "--help" end is npos: substr keeps the whole token, the loop
    // below does not run, and the entry stays a plain flag.
    size_t end = tok.find_first_of(":?@!^", 1);
    s.name = tok.substr(0, end);
    // Each mark sets its own part of the entry; only "@" is tied to the character behind it. For
    // "-m:@m!" the loop sets a required value, then ORs kValueModule and kOptStops into kind.
    for (size_t i = end; i < tok.size(); ++i) {
      char c = tok[i];
      if (c == ':') s.arg = OptArg::kRequired;
      if (c == '?') s.arg = OptArg::kOptional;
      if (c == '!') s.kind |= kOptStops;
      if (c == '^') s.kind |= kOptRefused;
      if (c == '@' && i + 1 < tok.size()) {
        // All letters but "#" stand for a number from OptValue, not for a bit, though they are
        // ORed into kind like the flags. An option may thus carry only one of them: @d with @w
        // would give 1 | 2 = 3, which is kValueModule. A new kind needs its letter here as well as
        // its number in the header.
        static constexpr std::pair<char, int> kKinds[] = {
            {'d', kValueDir},    {'w', kValueWrite},   {'m', kValueModule}, {'s', kValueScript},
            {'o', kValueSshOpt}, {'n', kValueDevNull}, {'e', kValueRsh},    {'a', kValueAction},
            {'g', kValueGitCfg}, {'l', kValueLit},     {'i', kValueAwkInc}, {'#', kOptDigits},
        };
        // Steps i past the letter, so that the loop does not go on to read it as a mark. A letter
        // missing from kKinds leaves kind as it was.
        char k = tok[++i];
        for (const auto& [letter, kind] : kKinds) {
          if (letter == k) s.kind |= kind;
        }
      }
    }
    out.push_back(s);
  }
  return out;
}

// Matches base as it stands, so a path has to be cut off first; "git config", with its blank, is a
// key like the others. Two names of one row lead to different objects, so compare specs.data(),
// not grammar addresses, to learn whether they share a list. The index owns the result, and the
// caller must not delete it.
const OptionGrammar* FindGrammar(std::string_view base) {
  // The number of a name in names is the place of its grammar in grammars. specs owns the entries
  // the grammars' spans point at, so it has to live beside them although no lookup reads it
  // directly.
  struct Index {
    std::vector<std::vector<OptSpec>> specs;  // one a row, kept in place
    std::vector<OptionGrammar> grammars;      // numbered as names
    shellcmd::NameIndex names;
  };
  // Built once, by the first call; C++ makes threads that arrive meanwhile wait. Afterwards it
  // neither changes nor moves, which is why pointers into grammars can be handed out.
  static const Index index = [] {
    Index out;
    // Saves the outer vector from regrowing. The spans point into the inner vectors' heap buffers,
    // which survive a move of the outer vector or of out. Copying an Index would not carry them
    // along: the copy's spans would still point at the old entries.
    out.specs.reserve(std::size(kGrammars));
    std::vector<std::string> names;
    for (const GrammarRow& row : kGrammars) {
      out.specs.push_back(ParseSpecs(row.options));
      // Adds one name and one grammar a step; leaving out either push would shift the numbers and
      // give later names a wrong grammar. The awk row adds five of each, with all five spans over
      // the list just parsed.
      for (std::string_view name : row.names) {
        names.emplace_back(name);
        out.grammars.push_back(
            OptionGrammar{out.specs.back(), row.mode, row.posix_operands, row.old_style_first});
      }
    }
    // Comes after the loop because it takes over names and leaves the local vector spent.
    out.names = shellcmd::NameIndex(std::move(names));
    return out;
  }();
  // Zero is a valid number, that of the first name in the table, so a miss is told by npos and not
  // by the truth of i.
  size_t i = index.names.Find(base);
  return i == shellcmd::NameIndex::npos ? nullptr : &index.grammars[i];
}

}  // namespace korvanth::review
