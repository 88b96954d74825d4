// Stands in for the loaders' own installer jars in tests. The jar carries "identity.txt":
// "fabric", "quilt", or "forge BUILD" / "neoforge BUILD". It takes the arguments the real
// installers take, records them one per line in "installer-args.txt" of its working
// folder, and writes the files the real installer leaves:
//   fabric:   server -mcversion V [-loader L] -dir D -downloadMinecraft
//             -> D/fabric-server-launch.jar, D/server.jar, D/libraries/net/fabricmc/fabric-loader/L/
//   quilt:    install server V --install-dir="D" --download-server (the quotes are part of the
//             argument) -> D/quilt-server-launch.jar, D/server.jar
//   forge:    --installServer -> run.sh, run.bat, user_jvm_args.txt and the argument files under
//             libraries/net/minecraftforge/forge/BUILD/ (neoforge: net/neoforged/neoforge/BUILD/)
// "installer-mode.txt" in the working folder steers it, one word per line: "exit N" ends
// with code N before writing anything, "print N" prints N lines first, "no-server-jar"
// leaves server.jar out, "no-files" writes nothing.
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

public class FakeLoaderInstaller {
    static void write(Path path, String text) throws Exception {
        Files.createDirectories(path.toAbsolutePath().getParent());
        Files.writeString(path, text, StandardCharsets.UTF_8);
    }

    static String valueAfter(String[] args, String option) {
        for (int i = 0; i + 1 < args.length; i++) {
            if (args[i].equals(option)) return args[i + 1];
        }
        return null;
    }

    public static void main(String[] args) throws Exception {
        String identity;
        try (InputStream in = FakeLoaderInstaller.class.getResourceAsStream("/identity.txt")) {
            identity = new String(in.readAllBytes(), StandardCharsets.UTF_8).trim();
        }
        Path here = Path.of("").toAbsolutePath();
        write(here.resolve("installer-args.txt"), String.join("\n", args) + "\n");

        List<String> mode = new ArrayList<>();
        if (Files.exists(here.resolve("installer-mode.txt"))) {
            for (String line : Files.readAllLines(here.resolve("installer-mode.txt"))) mode.add(line.trim());
        }
        for (String m : mode) {
            if (m.startsWith("print ")) {
                int n = Integer.parseInt(m.substring(6));
                for (int i = 1; i <= n; i++) System.out.println("installer line " + i);
            }
        }
        for (String m : mode) {
            if (m.startsWith("exit ")) System.exit(Integer.parseInt(m.substring(5)));
        }
        System.out.println("Installing " + identity);
        if (mode.contains("no-files")) return;
        boolean serverJar = !mode.contains("no-server-jar");

        String[] parts = identity.split(" ");
        switch (parts[0]) {
            case "fabric": {
                Path dir = Path.of(valueAfter(args, "-dir"));
                String loader = valueAfter(args, "-loader");
                if (loader == null) loader = "0.16.5";
                write(dir.resolve("fabric-server-launch.jar"), "fabric launch " + valueAfter(args, "-mcversion"));
                if (serverJar) write(dir.resolve("server.jar"), "minecraft server");
                write(dir.resolve("libraries/net/fabricmc/fabric-loader/" + loader + "/fabric-loader-" + loader + ".jar"),
                        "loader");
                break;
            }
            case "quilt": {
                String option = args[3];
                String prefix = "--install-dir=\"";
                if (!option.startsWith(prefix) || !option.endsWith("\"")) {
                    System.err.println("The install folder arrived without its quotes: " + option);
                    System.exit(9);
                }
                Path dir = Path.of(option.substring(prefix.length(), option.length() - 1));
                write(dir.resolve("quilt-server-launch.jar"), "quilt launch " + args[2]);
                if (serverJar) write(dir.resolve("server.jar"), "minecraft server");
                break;
            }
            default: {
                String build = parts[1];
                String library = parts[0].equals("forge") ? "libraries/net/minecraftforge/forge/" + build
                                                          : "libraries/net/neoforged/neoforge/" + build;
                write(here.resolve(library + "/unix_args.txt"), "-p x --launchTarget forgeserver\n");
                write(here.resolve(library + "/win_args.txt"), "-p x --launchTarget forgeserver\n");
                write(here.resolve("user_jvm_args.txt"), "# Xmx and Xms set the maximum and minimum RAM usage\n");
                write(here.resolve("run.sh"), "#!/usr/bin/env sh\njava @user_jvm_args.txt @" + library
                        + "/unix_args.txt \"$@\"\n");
                write(here.resolve("run.bat"), "@echo off\r\njava @user_jvm_args.txt @" + library
                        + "/win_args.txt %*\r\npause\r\n");
                break;
            }
        }
    }
}
